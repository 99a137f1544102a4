# A session from plug-in to synced through the device manager against a raw page copy plus a curl
# upload of the same bytes, same emulator and mock cloud. Run build/bench/zv_bench_devicesync.
if(TARGET zvengine AND TARGET zv_mockcloud)
  add_executable(zv_bench_devicesync ${CMAKE_CURRENT_LIST_DIR}/devicesync_bench.cpp)
  target_link_libraries(zv_bench_devicesync PRIVATE zvengine zv_emulator zv_fixtures zv_mockcloud zv_systemfakes)
endif()
