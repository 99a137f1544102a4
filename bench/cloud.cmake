# Upload throughput of the cloud client against the mock cloud, next to curl against the same mock.
if(TARGET zvcloud AND TARGET zv_mockcloud)
  add_executable(bench_cloud ${CMAKE_CURRENT_SOURCE_DIR}/cloud_bench.cpp)
  target_link_libraries(bench_cloud PRIVATE zvcloud zv_mockcloud)
endif()
