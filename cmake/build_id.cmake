# The build identifier printed by -v: nine hex digits of the git commit, a fixed value outside git.
set(VELUN_BUILD_ID "000000000")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=9 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _velun_git_id OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _velun_git_rc ERROR_QUIET)
  if(_velun_git_rc EQUAL 0 AND _velun_git_id MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_velun_git_id}000000000" 0 9 VELUN_BUILD_ID)
  endif()
endif()
# The build date the program reports (the console's agent page, the identity header sent to the
# management console) is the fixed date of its release, not the day it was compiled: two builds
# of one release report alike, and a rebuild recompiles nothing for a new day.
set(VELUN_BUILD_DATE "2024-06-12")
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_info.h.in ${PROJECT_BINARY_DIR}/generated/build_info.h @ONLY)
