# A 50 MiB session uploaded through ZVSessionSyncher, through the bare cloud client sending the same
# stretches, and by curl, against one mock cloud. Run build/bench/zv_bench_session_upload.
if(TARGET zvengine AND TARGET zv_mockcloud)
  add_executable(zv_bench_session_upload ${CMAKE_CURRENT_LIST_DIR}/session_upload_bench.cpp)
  target_link_libraries(zv_bench_session_upload PRIVATE zvengine zv_mockcloud)
endif()
