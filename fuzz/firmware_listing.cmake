# The firmware file server's listing page: links, package names and their addresses.
zv_add_fuzzer(fuzz_firmware_listing ${CMAKE_SOURCE_DIR}/fuzz/firmware_listing_fuzz.cpp)
target_link_libraries(fuzz_firmware_listing PRIVATE zvengine)
