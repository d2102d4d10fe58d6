# Helpers shared by every module's CMakeLists.

# orvo_add_test(<name> SOURCES <files...> LIBS <libs...> [ENVIRONMENT <VAR=value...>]
#               [PROPERTIES <name value...>])
# One GoogleTest executable, its cases registered with CTest.
function(orvo_add_test name)
  if(NOT ORVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENVIRONMENT;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  orvo_discover_tests(${name} ENVIRONMENT ${ARG_ENVIRONMENT} PROPERTIES ${ARG_PROPERTIES})
endfunction()

# Test code is most of the build: compiled lightly optimised and with line
# tables only (failures and sanitizer reports keep their lines, links are
# smaller); the libraries under test keep their flavour's flags. Sanitized,
# -Og: the same checks, at half the compile time of -O1, whose passes over
# the instrumented test code took half of the sanitized build.
function(_orvo_test_compile_options name)
  if(ORVO_SANITIZE)
    target_compile_options(${name} PRIVATE -Og -g1)
  else()
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1> -g1)
  endif()
endfunction()

# GoogleTest and GoogleMock, parsed once for every test program instead of
# once per test source (a fifth of a small test's compile). The header is
# built by one program with the test programs' flags, since the compiler
# takes it only where the flags match. (CMAKE_DISABLE_PRECOMPILE_HEADERS=ON
# turns it off.) GCC before 13 drops the standard library's diagnostic
# pragmas from a precompiled header, and -O1 test code then warns falsely
# from inside the library's string code: there, only the sanitized test
# code (-Og, which does not reach those warnings) takes the header.
set(ORVO_TEST_PCH_SOURCE ${CMAKE_CURRENT_LIST_DIR}/testpch.cpp)
set(ORVO_TEST_PCH ON)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13 AND NOT ORVO_SANITIZE)
  set(ORVO_TEST_PCH OFF)
endif()
function(_orvo_test_precompiled_headers name)
  if(NOT ORVO_TEST_PCH)
    return()
  endif()
  if(NOT TARGET orvo_testpch)
    add_executable(orvo_testpch ${ORVO_TEST_PCH_SOURCE})
    target_link_libraries(orvo_testpch PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    _orvo_test_compile_options(orvo_testpch)
    target_precompile_headers(orvo_testpch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    _orvo_pch_cache_launcher(orvo_testpch)
  endif()
  target_precompile_headers(${name} REUSE_FROM orvo_testpch)
  _orvo_pch_cache_launcher(${name})
endfunction()

# The compiler cache takes sources built with a precompiled header only when
# told that the header's macros and time stamps may differ from a plain parse.
function(_orvo_pch_cache_launcher name)
  if(CCACHE_PROGRAM)
    set_property(TARGET ${name} PROPERTY CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  endif()
endfunction()

find_program(ORVO_ENV_PROGRAM env REQUIRED)

# orvo_discover_tests(<target> [PREFIX <name prefix>] [ENVIRONMENT <VAR=value...>]
#                     [LAUNCHER <command...>] [PROPERTIES <name value...>])
# Registers the target's GoogleTest cases with CTest, each run with the
# variables set and through the launcher when one is given. (The variables
# are not an ENVIRONMENT property: test discovery keeps only the first of a
# list there.)
function(orvo_discover_tests name)
  cmake_parse_arguments(ARG "" "PREFIX" "ENVIRONMENT;LAUNCHER;PROPERTIES" ${ARGN})
  get_property(prepared TARGET ${name} PROPERTY ORVO_TEST_PREPARED)
  if(NOT prepared)
    _orvo_test_compile_options(${name})
    _orvo_test_precompiled_headers(${name})
    set_property(TARGET ${name} PROPERTY ORVO_TEST_PREPARED ON)
  endif()
  set(runner)
  if(ORVO_SANITIZE AND NOT "${ARG_ENVIRONMENT}" MATCHES "(^|;)ASAN_OPTIONS=")
    # Allocation and free stacks of 10 frames rather than 30: every allocation
    # unwinds and stores its stack, and a report's allocation and free sites
    # lie in the first frames (the faulting access keeps its whole stack).
    # The checks are the same; the children of the tests inherit it.
    list(PREPEND ARG_ENVIRONMENT ASAN_OPTIONS=malloc_context_size=10)
  endif()
  if(ARG_ENVIRONMENT)
    set(runner ${ORVO_ENV_PROGRAM} ${ARG_ENVIRONMENT})
  endif()
  list(APPEND runner ${ARG_LAUNCHER})
  # The discovery reads the runner when it is called, so it applies to these tests only.
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${runner})
  gtest_discover_tests(${name}
    TEST_PREFIX "${ARG_PREFIX}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 600 ${ARG_PROPERTIES})
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR "")
endfunction()

# orvo_add_benchmark(<name> SOURCES <files...> LIBS <libs...>)
function(orvo_add_benchmark name)
  if(NOT ORVO_BUILD_BENCHMARKS OR NOT benchmark_FOUND)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()

include(OrvoGpuTest)
