# The device detail screen with one module of 2,000 stored sessions on the offscreen platform:
# "OnDeviceListChanged" to the table painted, and what one status change repaints.
if(TARGET zvui AND TARGET zv_testutils)
  add_executable(zv_bench_detail ${CMAKE_CURRENT_SOURCE_DIR}/detail_bench.cpp)
  target_link_libraries(zv_bench_detail PRIVATE zvui zv_testutils)
endif()
