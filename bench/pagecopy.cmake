# Page copy: a session read page by page through ZorvalinCDCDevice and through a raw
# write/poll/read loop, both against the module emulator. Run build/bench/zv_bench_pagecopy.
add_executable(zv_bench_pagecopy ${CMAKE_CURRENT_LIST_DIR}/pagecopy_bench.cpp)
target_link_libraries(zv_bench_pagecopy PRIVATE zvapiusb zv_emulator zv_fixtures)
