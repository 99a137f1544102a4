# The reader of a stored session's header ("session.dat"), and the writer on whatever it reads.
zv_add_fuzzer(fuzz_session_header ${CMAKE_SOURCE_DIR}/fuzz/session_header_fuzz.cpp)
target_link_libraries(fuzz_session_header PRIVATE zvengine)
