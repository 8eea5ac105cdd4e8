# Project helpers.

include(GoogleTest)

# Every test runs with TMPDIR in this folder of the build tree, which a run starts empty and finds
# empty again at its end (the tarvo_tmp fixture in tests/CMakeLists.txt): tests leave nothing behind.
set(TARVO_TEST_TMPDIR "${PROJECT_BINARY_DIR}/test-tmp")

# tarvo_test_tmpdir(<tests...>)
#   Runs the tests with that TMPDIR, inside the fixture that checks it.
function(tarvo_test_tmpdir)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT "TMPDIR=${TARVO_TEST_TMPDIR}")
  set_property(TEST ${ARGN} APPEND PROPERTY FIXTURES_REQUIRED tarvo_tmp)
endfunction()

# tarvo_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>])
#   One GoogleTest executable; each of its test cases is registered with CTest on its own, as
#   <name>.<Suite>.<Case>, so that ctest spreads a long suite over its jobs. A test case that hangs
#   fails after TIMEOUT seconds (default 30; times TARVO_TEST_TIMEOUT_SCALE under a sanitizer):
#   tests run on the virtual clock and never wait in real time.
function(tarvo_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 30)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  tarvo_warnings(${name})
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${TARVO_TEST_TIMEOUT_SCALE}")
  math(EXPR _discovery_timeout "30 * ${TARVO_TEST_TIMEOUT_SCALE}")
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT ${_discovery_timeout} NO_PRETTY_VALUES
    PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "TMPDIR=${TARVO_TEST_TMPDIR}" FIXTURES_REQUIRED tarvo_tmp)
endfunction()

# Warnings for our own code, product and tests alike; errors with TARVO_WARNINGS_AS_ERRORS (the build
# script turns it on for the run and the test commands alike). The Debian packages' headers are found under /usr/include, as system headers,
# so their warnings do not count.
function(tarvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(TARVO_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
