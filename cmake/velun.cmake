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

# velun_library(<name> [SUBDIRS dir...] [DEPS lib...]): the static library of one src/ folder,
# made of the folder's *.cpp files (and those of the named subfolders). Folders may depend on
# each other in both directions where the design needs it: CMake links cycles of static libraries.
function(velun_library name)
  cmake_parse_arguments(V "" "" "SUBDIRS;DEPS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub IN LISTS V_SUBDIRS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC velun_options ${V_DEPS})
    velun_use_pch(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE velun_options ${V_DEPS})
  endif()
endfunction()

# velun_test(<name> [DEPS lib...] [LABELS ...]): one GoogleTest executable of the folder's
# *_test.cpp files, each test a CTest case. Nothing is made while the folder has no test.
function(velun_test name)
  cmake_parse_arguments(V "" "" "DEPS;LABELS;EXTRA_SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} ${V_EXTRA_SOURCES})
  target_link_libraries(${name} PRIVATE velun_options velun_test_support ${V_DEPS} GTest::gmock GTest::gtest_main)
  # Tests find their fixtures and scripts through the source directory compiled in.
  target_compile_definitions(${name} PRIVATE VELUN_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELUN_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  velun_use_pch(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TZ=Europe/Berlin" LABELS "${V_LABELS}")
endfunction()
