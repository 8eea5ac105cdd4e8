# Project helpers.
#
# tarvo_add_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>])
#   One GoogleTest executable, registered with CTest under <name>. A suite that hangs fails after
#   TIMEOUT seconds (default 30; times TARVO_TEST_TIMEOUT_SCALE under a sanitizer): tests run on the
#   virtual clock and never wait in real time.
function(tarvo_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 30)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  add_test(NAME ${name} COMMAND ${name})
  math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${TARVO_TEST_TIMEOUT_SCALE}")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# Warnings for our own code.
function(tarvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()
