# Own-boot-loader image write: one full image through ZorvalinCDCDevice and the partition writer
# against the same requests sent by a raw write/poll/read loop, both on the module emulator.
# Run build/bench/zv_bench_firmware_write.
add_executable(zv_bench_firmware_write ${CMAKE_CURRENT_LIST_DIR}/firmware_write_bench.cpp)
target_link_libraries(zv_bench_firmware_write PRIVATE zvapiusb zv_emulator zv_fixtures)
