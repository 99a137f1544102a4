# The session-list conversion of the engine: listed sessions (id records, times, pages, flags) into
# the application's sessions.
zv_add_fuzzer(fuzz_session_list ${CMAKE_SOURCE_DIR}/fuzz/session_list_fuzz.cpp)
target_link_libraries(fuzz_session_list PRIVATE zvengine)
