# Framing through the device object: random bytes against well-formed replies, same run.
# Run build/bench/zv_bench_framing.
add_executable(zv_bench_framing ${CMAKE_CURRENT_LIST_DIR}/framing_bench.cpp)
target_link_libraries(zv_bench_framing PRIVATE zvapiusb zv_emulator)
