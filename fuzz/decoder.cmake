# The reply decoder, fed arbitrary byte streams split at arbitrary points.
zv_add_fuzzer(fuzz_decoder ${CMAKE_SOURCE_DIR}/fuzz/decoder_fuzz.cpp)
