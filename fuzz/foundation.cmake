# Cloud JSON readers of the model builder (and the Base64 text they carry).
zv_add_fuzzer(fuzz_model_builder ${CMAKE_SOURCE_DIR}/fuzz/model_builder_fuzz.cpp)
target_link_libraries(fuzz_model_builder PRIVATE zvfoundation)
