# zv_add_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>] [ENV <VAR=value...>])
# One GoogleTest executable = one ctest entry, labelled per library so `ctest -L <label>` runs a group.
function(zv_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZV_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};${T_ENV}")
endfunction()

