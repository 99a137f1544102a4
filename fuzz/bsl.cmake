# Boot-loader inputs: HID report descriptors and the boot loader's answer reports.
zv_add_fuzzer(fuzz_bsl_reports ${CMAKE_SOURCE_DIR}/fuzz/bsl_reports_fuzz.cpp)
