# zv_test_code(<target>...)
# A test's own code is built without optimisation and with line tables only in every
# configuration; the libraries it tests keep the configuration's flags (RelWithDebInfo: -O2 -g).
# Optimising test code buys nothing the tests check and costs about a third of their compile
# time; full debug information costs another sixth, while a failure's backtrace still names each
# file and line. ZV_TEST_FULL_DEBUG_INFO=ON keeps the variables, for a debugger.
option(ZV_TEST_FULL_DEBUG_INFO "Full debug information in the tests' own code" OFF)
function(zv_test_code)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
    if(NOT ZV_TEST_FULL_DEBUG_INFO)
      target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-g1>)
    endif()
  endforeach()
endfunction()

# zv_add_test(<name> LABEL <label> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <s>] [ENV <VAR=value...>])
# One GoogleTest executable = one ctest entry, labelled per library so `ctest -L <label>` runs a group.
function(zv_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  zv_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ZV_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZV_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};${T_ENV}")
endfunction()


# zv_add_test_folder(<label> [LIBS <targets...>] [TIMEOUT <s>])
# One test executable per *_test.cpp in the current folder, named <label>_<file>, labelled <label>.
# Each links the LIBS and the folder's own headers ("tests/<label>/...", the interface target
# zv_tests_<label>_headers, which another test folder may link too). A library of LIBS that is not
# a target stops the configure: a test peer that is missing fails, it is never skipped.
function(zv_add_test_folder label)
  cmake_parse_arguments(F "" "TIMEOUT" "LIBS" ${ARGN})
  foreach(l ${F_LIBS})
    if(NOT TARGET ${l})
      message(FATAL_ERROR "tests/${label}: the test peer or library ${l} is not a target")
    endif()
  endforeach()
  file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  zv_include_root(zv_tests_${label}_headers ${_folder})
  set(libs zv_tests_${label}_headers ${F_LIBS})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${_tests})
    get_filename_component(name ${src} NAME_WE)
    zv_add_test(${label}_${name} LABEL ${label} SOURCES ${src} LIBS ${libs} TIMEOUT ${F_TIMEOUT})
  endforeach()
endfunction()
