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

find_program(ORVO_ENV_PROGRAM env REQUIRED)

# orvo_discover_tests(<target> [PREFIX <name prefix>] [ENVIRONMENT <VAR=value...>]
#                     [LAUNCHER <command...>] [PROPERTIES <name value...>])
# Registers the target's GoogleTest cases with CTest, each run with the
# variables set and through the launcher when one is given. (The variables
# are not an ENVIRONMENT property: test discovery keeps only the first of a
# list there.)
function(orvo_discover_tests name)
  cmake_parse_arguments(ARG "" "PREFIX" "ENVIRONMENT;LAUNCHER;PROPERTIES" ${ARGN})
  # Test code is most of the build: compiled lightly optimised and with line
  # tables only (failures and sanitizer reports keep their lines, links are
  # smaller); the libraries under test keep their flavour's flags.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-O1> -g1)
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
