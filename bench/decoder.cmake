# Reply framing throughput: 512-byte page replies fed as the serial port delivers them.
add_executable(bench_decoder ${CMAKE_SOURCE_DIR}/bench/decoder_bench.cpp)
target_link_libraries(bench_decoder PRIVATE zvapiusb benchmark::benchmark)
