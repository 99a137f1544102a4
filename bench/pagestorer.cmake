# Page storer: a session stored from the module emulator through ZVSessionPageStorer against the
# raw request/reply loop of the page-copy benchmark. Run build/bench/zv_bench_pagestorer.
add_executable(zv_bench_pagestorer ${CMAKE_CURRENT_LIST_DIR}/pagestorer_bench.cpp)
target_link_libraries(zv_bench_pagestorer PRIVATE zvengine zv_emulator zv_fixtures)
