# Run by ctest around the tests (the tarvo_tmp fixture, tests/CMakeLists.txt):
#   cmake -DDIR=<folder> -DMODE=clear -P test_tmpdir.cmake   empties the tests' TMPDIR
#   cmake -DDIR=<folder> -DMODE=check -P test_tmpdir.cmake   fails when the tests left anything in it
if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE "${DIR}")
  file(MAKE_DIRECTORY "${DIR}")
elseif(MODE STREQUAL "check")
  file(GLOB left LIST_DIRECTORIES true "${DIR}/*" "${DIR}/.*")
  if(left)
    list(JOIN left "\n  " shown)
    message(FATAL_ERROR "The tests left these behind:\n  ${shown}")
  endif()
else()
  message(FATAL_ERROR "MODE must be clear or check")
endif()
