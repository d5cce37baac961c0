# Shared build settings and the helpers every folder's CMakeLists.txt uses.

# Options every target of the project compiles with: velun_flags holds them, velun_options adds
# the Boost code compiled once for all (src/instances), which is built with the flags alone.
add_library(velun_flags INTERFACE)
target_compile_options(velun_flags INTERFACE -Wall -Wextra)
if(VELUN_WERROR)
  target_compile_options(velun_flags INTERFACE -Werror)
endif()
target_include_directories(velun_flags INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
target_compile_definitions(velun_flags INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_BIND_GLOBAL_PLACEHOLDERS BOOST_ALLOW_DEPRECATED_HEADERS)
# Every target links the same Boost components, so all compile with the same definitions.
target_link_libraries(velun_flags INTERFACE
  Boost::headers Boost::log Boost::log_setup Boost::thread Boost::filesystem Boost::regex Boost::json
  Boost::date_time Boost::locale Boost::random Boost::system Threads::Threads)
if(VELUN_SANITIZE)
  target_compile_options(velun_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # The sanitizers' metadata holds hundreds of thousands of pointers; in a position-independent
  # executable each is relocated at every start, which made starting a test cost more than most
  # tests. A fixed-address executable has them resolved at link time.
  target_link_options(velun_flags INTERFACE -fsanitize=address,undefined -no-pie)
endif()

# mold links the large sanitizer executables several times faster than the default linker;
# scripts/setup installs it, and without it the default linker is used.
find_program(VELUN_MOLD mold)
if(VELUN_MOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1)
  target_link_options(velun_flags INTERFACE -fuse-ld=mold)
endif()
# A program loads only the shared libraries it uses, not every Boost component listed above.
target_link_options(velun_flags INTERFACE -Wl,--as-needed)
# Release programs keep only the functions and data they can reach: the code the agent maps is
# what it resides in while idle. Debug builds (CI's sanitizer build) keep their faster links.
target_compile_options(velun_flags INTERFACE "$<$<CONFIG:Release>:-ffunction-sections;-fdata-sections>")
target_link_options(velun_flags INTERFACE "$<$<CONFIG:Release>:LINKER:--gc-sections>")

# velun_quiet_gcc12_string_warnings(): GCC 12's optimiser reports reads, copies and overlaps out of
# the bounds of a std::string where libstdc++'s inlined string operations meet a temporary, a known
# fault of that compiler: in an optimised build it flags everyday concatenations
# ("n" + std::to_string(i)), where nothing is wrong. The tests and the benchmarks turn these
# warnings off for their folder, for GCC 12 in optimised builds; the agent's own code keeps them,
# and the sanitizer build that runs the tests finds a real overrun as it happens.
macro(velun_quiet_gcc12_string_warnings)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    add_compile_options(
      "$<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread;-Wno-restrict>")
  endif()
endmacro()

# Asio's own functions (the scheduler, reactor, socket and SSL operations) are compiled once in
# src/instances instead of inline in every unit that includes Asio.
# Boost.Regex's engine for char is likewise instantiated there once: src/instances/include holds a
# <boost/regex.hpp> that includes Boost's own and declares those instantiations extern.
target_compile_definitions(velun_flags INTERFACE BOOST_ASIO_SEPARATE_COMPILATION)
target_include_directories(velun_flags INTERFACE ${PROJECT_SOURCE_DIR}/src/instances/include)
add_library(velun_options INTERFACE)
target_link_libraries(velun_options INTERFACE velun_flags velun_instances)

# The folders' static libraries are thin archives: they list their objects instead of holding a
# copy of each. The sanitizer build's objects are tens of megabytes each, and copying them into
# archives only for the links to read them again cost as much as several compile steps. The
# libraries are only linked within this build tree, never installed.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Unity builds: each target compiles its sources in batches, one translation unit per batch,
# so the headers a folder shares are parsed and their inline code generated once per batch
# instead of once per file. A file joins a batch unless it opts out (NO_UNITY below) or has a
# file-scope using-directive, which would reach the files after it in the batch.
# Most of a unit's cost in the sanitizer build is what every unit repeats (the shared headers and
# the inline code they instantiate), not the file's own code: one unit of a test folder's 21
# files took 61 s of CPU where three units of 8, 8 and 5 took 82 s. Batches of up to 32 leave
# one unit to most folders; no unit then costs more than about a tenth of a two-core build.
option(VELUN_UNITY "Compile each target's sources in unity batches" ON)
set(VELUN_UNITY_BATCH 32 CACHE STRING "Most source files per unity batch")

# velun_unity(<target> <sources> [NO_UNITY file...]): the unity settings of one target.
function(velun_unity target)
  cmake_parse_arguments(V "" "" "SOURCES;NO_UNITY" ${ARGN})
  if(NOT VELUN_UNITY)
    return()
  endif()
  set(batched 0)
  foreach(source IN LISTS V_SOURCES)
    get_filename_component(name ${source} NAME)
    set(own_unit OFF)
    if(name IN_LIST V_NO_UNITY)
      set(own_unit ON)
    endif()
    # Literal suffixes are harmless to share; any other directive makes the file its own unit.
    file(STRINGS ${source} directives REGEX "^using namespace [A-Za-z_:]+")
    foreach(directive IN LISTS directives)
      if(NOT directive MATCHES "^using namespace [A-Za-z_:]*literals")
        set(own_unit ON)
      endif()
    endforeach()
    if(own_unit)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      math(EXPR batched "${batched} + 1")
    endif()
  endforeach()
  # As many batches as the batch size asks for, filled evenly: ten files make two batches of five
  # rather than one of eight and one of two, so that no single large unit holds up the end of a
  # build on few cores.
  if(batched GREATER 0)
    math(EXPR batches "(${batched} + ${VELUN_UNITY_BATCH} - 1) / ${VELUN_UNITY_BATCH}")
    math(EXPR size "(${batched} + ${batches} - 1) / ${batches}")
  else()
    set(size ${VELUN_UNITY_BATCH})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
endfunction()

# Precompiled headers: the standard, Boost and GoogleTest headers nearly every unit includes are
# parsed once per build instead of once per unit. Now that most folders compile as a single unity
# unit, parsing them was still a fifth of a large unit's time; with the header it is half that, and
# a cold two-core build is over a minute shorter (each header costs one 13 s step at its start). Two headers are built, one for the
# libraries and programs and one for the tests (it adds GoogleTest and its compile definition), each
# once by a carrier target and then reused by every target of its kind: GCC accepts a precompiled
# header only where the flags are the same (-Winvalid-pch, which CMake adds, says when they are not).
# ccache caches such units only with the sloppiness the top-level CMakeLists.txt gives it.
option(VELUN_PCH "Compile the targets with the shared precompiled headers of cmake/pch/" ON)
if(VELUN_PCH)
  add_library(velun_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
  target_link_libraries(velun_pch PRIVATE velun_flags)
  target_precompile_headers(velun_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/velun_pch.h)
endif()

# velun_use_pch(<target> [TEST]): <target> compiles with the libraries' precompiled header, or
# with the tests' one (TEST; the target must link GoogleTest).
function(velun_use_pch target)
  cmake_parse_arguments(V "TEST" "" "" ${ARGN})
  if(NOT VELUN_PCH)
    return()
  endif()
  if(V_TEST)
    # Made by the first target that asks for it, so that a build without tests (the Release build
    # of the benchmarks) does not build it.
    if(NOT TARGET velun_test_pch)
      add_library(velun_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/pch.cpp)
      target_link_libraries(velun_test_pch PRIVATE velun_flags GTest::gtest)
      target_precompile_headers(velun_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/velun_test_pch.h)
    endif()
    target_precompile_headers(${target} REUSE_FROM velun_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM velun_pch)
  endif()
endfunction()

# velun_library(<name> [SUBDIRS dir...] [DEPS lib...] [NO_UNITY file...]): the static library of
# one src/ folder, made of the folder's *.cpp files (and those of the named subfolders); the files
# named after NO_UNITY (by file name) compile on their own. Folders may depend on
# each other in both directions where the design needs it: CMake links cycles of static libraries.
function(velun_library name)
  cmake_parse_arguments(V "" "" "SUBDIRS;DEPS;NO_UNITY" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub IN LISTS V_SUBDIRS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC velun_options ${V_DEPS})
    velun_unity(${name} SOURCES ${sources} NO_UNITY ${V_NO_UNITY})
    velun_use_pch(${name})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE velun_options ${V_DEPS})
  endif()
endfunction()

# Most suites wait on timers and peers far more than they compute, so CTest counts a core as four
# slots (`scripts/test` runs `ctest -j` four times its jobs) and each suite takes the slots of the
# processor time it keeps busy: a suite that waits a quarter or half a core, a unit suite that
# computes throughout a whole one. Two cores then run the waiting suites side by side.
set(VELUN_CORE_SLOTS 4)

# velun_test(<name> [SUBDIRS dir...] [DEPS lib...] [LABELS ...] [EXTRA_SOURCES file...] [NO_UNITY file...]
#            [PROCESSORS slots]):
# one GoogleTest executable of the folder's *_test.cpp files (and those of the named subfolders),
# each test suite a CTest case. Nothing is made while the folder has no test. PROCESSORS is the
# share of the machine each of its suites takes unless cmake/suite_processors.txt says otherwise,
# in CTest slots of a quarter core (VELUN_CORE_SLOTS a core, the default).
function(velun_test name)
  cmake_parse_arguments(V "" "PROCESSORS" "SUBDIRS;DEPS;LABELS;EXTRA_SOURCES;NO_UNITY" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(sub IN LISTS V_SUBDIRS)
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*_test.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${globs})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} ${V_EXTRA_SOURCES})
  target_link_libraries(${name} PRIVATE velun_options velun_test_support ${V_DEPS} GTest::gmock)
  target_sources(${name} PRIVATE $<TARGET_OBJECTS:velun_test_main>)
  # Tests find their fixtures and scripts through the source directory compiled in.
  target_compile_definitions(${name} PRIVATE VELUN_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELUN_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  velun_unity(${name} SOURCES ${sources} ${V_EXTRA_SOURCES} NO_UNITY ${V_NO_UNITY})
  velun_use_pch(${name} TEST)
  if(NOT V_PROCESSORS)
    set(V_PROCESSORS ${VELUN_CORE_SLOTS})
  endif()
  velun_suite_tests(${name} ENVIRONMENT "TZ=Europe/Berlin" LABELS "${V_LABELS}" PROCESSORS ${V_PROCESSORS})
endfunction()

# velun_suite_tests(<executable> PROCESSORS slots [ENVIRONMENT var=value...] [LABELS ...]): one
# CTest case per GoogleTest suite of the executable, found when CTest runs (see gtest_suites.cmake).
function(velun_suite_tests name)
  cmake_parse_arguments(V "" "PROCESSORS" "ENVIRONMENT;LABELS" ${ARGN})
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  # The suites are listed as soon as the executable is linked, alongside the rest of the build,
  # instead of one executable after another when CTest starts.
  set(listing "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.txt")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DVELUN_SUITE_EXE=$<TARGET_FILE:${name}> -DVELUN_SUITE_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -DVELUN_SUITE_LISTING=${listing} -P ${PROJECT_SOURCE_DIR}/cmake/gtest_list.cmake
    BYPRODUCTS ${listing} VERBATIM)
  file(GENERATE OUTPUT "${script}" CONTENT
"set(VELUN_SUITE_EXE [==[$<TARGET_FILE:${name}>]==])
set(VELUN_SUITE_LISTING [==[${listing}]==])
set(VELUN_SUITE_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(VELUN_SUITE_ENV [==[${V_ENVIRONMENT}]==])
set(VELUN_SUITE_LABELS [==[${V_LABELS}]==])
set(VELUN_SUITE_PROCESSORS [==[${V_PROCESSORS}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
