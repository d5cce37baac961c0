# Run by CTest before the tests (a TEST_INCLUDE_FILES script): lists the suites of one GoogleTest
# executable and adds one CTest case per suite, which runs that suite's tests in one process.
# A process per test would start the sanitizer runtime and the executable's static state once per
# test, which cost more than most tests themselves.
#
# Expects: VELUN_SUITE_EXE (the executable), VELUN_SUITE_DIR (working directory),
# VELUN_SUITE_LISTING (its test list), VELUN_SUITE_ENV (environment list), VELUN_SUITE_LABELS,
# VELUN_SUITE_PROCESSORS (the CTest slots each suite takes unless suite_processors.txt lists it).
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
# Reads "Suite value" lines of a list kept beside this script into velun_<prefix>_<suite>.
macro(velun_read_suite_values file_name pattern prefix)
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/${file_name}" value_lines REGEX "^[A-Za-z0-9_/]+ ${pattern}$")
  foreach(value_line IN LISTS value_lines)
    string(REPLACE " " ";" value_fields "${value_line}")
    list(GET value_fields 0 value_suite)
    list(GET value_fields 1 value_number)
    set("velun_${prefix}_${value_suite}" "${value_number}")
  endforeach()
endmacro()
# CTest starts the costliest suites first once it has timings of its own, but a clean clone (CI)
# has none, and a long suite started late holds up the end of the run on two cores. The suites'
# seconds from a whole run are kept in the repository and given to CTest as each suite's cost;
# a suite missing from the list costs nothing and starts among the last.
velun_read_suite_values(suite_costs.txt "[0-9.]+" suite_cost)
# CTest counts four slots a core (cmake/velun.cmake): the suites whose share of the machine differs
# from their executable's kind are listed with theirs. A suite without a kind takes a whole core,
# which never starts more work than the machine has cores.
velun_read_suite_values(suite_processors.txt "[0-9]+" suite_processors)
if(NOT VELUN_SUITE_PROCESSORS)
  set(VELUN_SUITE_PROCESSORS 4)
endif()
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
    if(DEFINED "velun_suite_processors_${suite}")
      set_tests_properties("${suite}" PROPERTIES PROCESSORS "${velun_suite_processors_${suite}}")
    else()
      set_tests_properties("${suite}" PROPERTIES PROCESSORS "${VELUN_SUITE_PROCESSORS}")
    endif()
  endif()
endforeach()
