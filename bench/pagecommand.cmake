# Page commands: a session read through chained ZVCommandGetPage objects against direct
# getSDCardPage calls, alternately on one emulated module. Run build/bench/zv_bench_pagecommand.
add_executable(zv_bench_pagecommand ${CMAKE_CURRENT_LIST_DIR}/pagecommand_bench.cpp)
target_link_libraries(zv_bench_pagecommand PRIVATE zvengine zv_emulator zv_fixtures)
