# The local store at scale: rebuilding the module records and the status check of a module with
# 2,000 sessions against reading the same headers. Run build/bench/zv_bench_session_scale.
if(TARGET zvengine AND TARGET zv_mockcloud)
  add_executable(zv_bench_session_scale ${CMAKE_CURRENT_LIST_DIR}/session_scale_bench.cpp)
  target_link_libraries(zv_bench_session_scale PRIVATE zvengine zv_mockcloud)
endif()
