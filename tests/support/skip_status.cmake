# skip_status.cmake: writes the cases gtest_discover_tests listed (CASES) to OUT with the skip
# told by the exit status (SKIP_RETURN_CODE STATUS) in place of the skip pattern it gives each
# case, which would rank a skip line above a failing status. Run after the listing, at build
# time; it fails, leaving no OUT, unless it replaced exactly one pattern of the known form for
# each case and no other skip pattern is left: a listing of another form stops the build rather
# than keep the pattern.
#   cmake -D CASES=FILE -D OUT=FILE -D STATUS=N -P skip_status.cmake
foreach(var CASES OUT STATUS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "skip_status.cmake: ${var} not given")
  endif()
endforeach()
file(REMOVE "${OUT}")
file(READ "${CASES}" cases)

set(pattern "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
string(REGEX MATCHALL "\nadd_test\\(" added "\n${cases}")
list(LENGTH added added)
string(REPLACE "${pattern}" "" without "${cases}")
string(LENGTH "${cases}" with_length)
string(LENGTH "${without}" without_length)
string(LENGTH "${pattern}" pattern_length)
math(EXPR replaced "(${with_length} - ${without_length}) / ${pattern_length}")
string(REPLACE "${pattern}" "SKIP_RETURN_CODE ${STATUS}" cases "${cases}")

if(added EQUAL 0 OR NOT replaced EQUAL added OR cases MATCHES "SKIP_REGULAR_EXPRESSION")
  message(FATAL_ERROR
    "skip_status.cmake: ${CASES} is not of the form expected: ${added} cases, ${replaced} skip "
    "patterns \"${pattern}\" replaced, and a skip pattern must not be left (this CMake's "
    "gtest_discover_tests writes its listing otherwise; tests/CMakeLists.txt's "
    "player_discover_tests reads it)")
endif()
file(WRITE "${OUT}" "${cases}")
