# Run after a GoogleTest executable links (cmake -P): writes its --gtest_list_tests output to
# VELUN_SUITE_LISTING, which gtest_suites.cmake reads when CTest starts.
# Expects: VELUN_SUITE_EXE, VELUN_SUITE_DIR (working directory), VELUN_SUITE_LISTING.
execute_process(COMMAND "${VELUN_SUITE_EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${VELUN_SUITE_DIR}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  file(REMOVE "${VELUN_SUITE_LISTING}")
  message(FATAL_ERROR "listing the tests of ${VELUN_SUITE_EXE} failed (${result}):\n${errors}")
endif()
file(WRITE "${VELUN_SUITE_LISTING}" "${listing}")
