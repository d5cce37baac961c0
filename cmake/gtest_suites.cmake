# Run by CTest before the tests (a TEST_INCLUDE_FILES script): lists the suites of one GoogleTest
# executable and adds one CTest case per suite, which runs that suite's tests in one process.
# A process per test would start the sanitizer runtime and the executable's static state once per
# test, which cost more than most tests themselves.
#
# Expects: VELUN_SUITE_EXE (the executable), VELUN_SUITE_DIR (working directory),
# VELUN_SUITE_LISTING (its test list), VELUN_SUITE_ENV (environment list), VELUN_SUITE_LABELS.
if(NOT EXISTS "${VELUN_SUITE_EXE}")
  add_test("${VELUN_SUITE_EXE}_NOT_BUILT" "${VELUN_SUITE_EXE}")
  return()
endif()
# The listing is written when the executable links (gtest_list.cmake); one older than the
# executable (say, an interrupted build) is made again here.
if(NOT EXISTS "${VELUN_SUITE_LISTING}" OR "${VELUN_SUITE_EXE}" IS_NEWER_THAN "${VELUN_SUITE_LISTING}")
  include("${CMAKE_CURRENT_LIST_DIR}/gtest_list.cmake")
endif()
file(READ "${VELUN_SUITE_LISTING}" listing)
string(REPLACE "\n" ";" lines "${listing}")
# CTest starts the costliest suites first once it has timings of its own, but a clean clone (CI)
# has none, and a long suite started late holds up the end of the run on two cores. The suites'
# seconds from a whole run are kept in the repository and given to CTest as each suite's cost;
# a suite missing from the list costs nothing and starts among the last.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/suite_costs.txt" cost_lines REGEX "^[A-Za-z0-9_/]+ [0-9.]+$")
foreach(cost_line IN LISTS cost_lines)
  string(REPLACE " " ";" cost_fields "${cost_line}")
  list(GET cost_fields 0 cost_suite)
  list(GET cost_fields 1 cost_seconds)
  set("velun_suite_cost_${cost_suite}" "${cost_seconds}")
endforeach()
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot, typed and value-parameterised
  # ones with a comment after it; test lines are indented.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    set(suite "${CMAKE_MATCH_1}")
    add_test("${suite}" "${VELUN_SUITE_EXE}" "--gtest_filter=${suite}.*")
    set_tests_properties("${suite}" PROPERTIES
      WORKING_DIRECTORY "${VELUN_SUITE_DIR}"
      ENVIRONMENT "${VELUN_SUITE_ENV}"
      LABELS "${VELUN_SUITE_LABELS}"
      # A skipped test ends its executable with 77 only when no test failed (tests/support/
      # test_exit.h): a failure beside a skip still fails the suite.
      SKIP_RETURN_CODE 77)
    if(DEFINED "velun_suite_cost_${suite}")
      set_tests_properties("${suite}" PROPERTIES COST "${velun_suite_cost_${suite}}")
    endif()
  endif()
endforeach()
