# Page storer: a session stored from the module emulator (zv_module_emulator, a process of its own)
# through ZVSessionPageStorer against the raw request/reply loop of the page-copy benchmark.
# Run build/bench/zv_bench_pagestorer.
add_executable(zv_bench_pagestorer ${CMAKE_CURRENT_LIST_DIR}/pagestorer_bench.cpp)
target_link_libraries(zv_bench_pagestorer PRIVATE zvengine zv_emulator zv_fixtures)
target_compile_definitions(zv_bench_pagestorer PRIVATE ZV_MODULE_EMULATOR="$<TARGET_FILE:zv_module_emulator>")
add_dependencies(zv_bench_pagestorer zv_module_emulator)
