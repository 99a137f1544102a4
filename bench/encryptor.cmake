# Session data file writer: ZVEncryptor writing a session in 512-byte pages to the store against
# AES-256-CBC of the same bytes in memory through EVP. Run build/bench/zv_bench_encryptor.
add_executable(zv_bench_encryptor ${CMAKE_CURRENT_LIST_DIR}/encryptor_bench.cpp)
target_link_libraries(zv_bench_encryptor PRIVATE zvengine zv_fixtures)
