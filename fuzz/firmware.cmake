# Firmware parsers: package opener, TI-TXT reader, row-file reader, partition descriptor page.
zv_add_fuzzer(fuzz_package ${CMAKE_SOURCE_DIR}/fuzz/package_fuzz.cpp)
zv_add_fuzzer(fuzz_titext ${CMAKE_SOURCE_DIR}/fuzz/titext_fuzz.cpp)
zv_add_fuzzer(fuzz_rowfile ${CMAKE_SOURCE_DIR}/fuzz/rowfile_fuzz.cpp)
zv_add_fuzzer(fuzz_partition ${CMAKE_SOURCE_DIR}/fuzz/partition_fuzz.cpp)
