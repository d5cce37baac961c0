# Shared build settings and the helpers every folder's CMakeLists.txt uses.

# Options every target of the project compiles with.
add_library(velun_options INTERFACE)
target_compile_options(velun_options INTERFACE -Wall -Wextra)
target_include_directories(velun_options INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
target_compile_definitions(velun_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS BOOST_ALLOW_DEPRECATED_HEADERS)
# Every target links the same Boost components, so all compile with the same definitions and
# can share the precompiled header; the linker drops what a program does not use.
target_link_libraries(velun_options INTERFACE
  Boost::headers Boost::log Boost::log_setup Boost::thread Boost::filesystem Boost::regex Boost::json
  Boost::date_time Boost::locale Boost::random Boost::system Threads::Threads)
if(VELUN_SANITIZE)
  target_compile_options(velun_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velun_options INTERFACE -fsanitize=address,undefined)
endif()

# One precompiled header for the heavy standard and Boost headers, built once and reused by every
# target; each target's own compile flags are the same, so GCC accepts it.
add_library(velun_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(velun_pch PUBLIC velun_options)
target_precompile_headers(velun_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch.h)

function(velun_use_pch target)
  target_precompile_headers(${target} REUSE_FROM velun_pch)
endfunction()

# velun_library(<name> SOURCES ... [DEPS ...]): the static library of one src/ folder.
function(velun_library name)
  cmake_parse_arguments(V "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${V_SOURCES})
  target_link_libraries(${name} PUBLIC velun_options ${V_DEPS})
  velun_use_pch(${name})
endfunction()

# velun_test(<name> SOURCES ... [DEPS ...]): one GoogleTest executable, each test a CTest case.
function(velun_test name)
  cmake_parse_arguments(V "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${V_SOURCES})
  target_link_libraries(${name} PRIVATE velun_options velun_test_support ${V_DEPS} GTest::gmock GTest::gtest_main)
  velun_use_pch(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TZ=Europe/Berlin;VELUN_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}" LABELS "${V_LABELS}")
endfunction()
