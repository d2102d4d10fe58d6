# GPU tests: GoogleTest executables whose cases need a Vulkan device.

set(ORVO_GPU_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
# Mesa's CPU Vulkan device, which the device listing takes only when CPU devices are allowed.
set(ORVO_GPU_TEST_DRIVER /usr/share/vulkan/icd.d/lvp_icd.x86_64.json)

# The variables of every GPU test run.
function(_orvo_gpu_test_environment out)
  set(env ORVO_ALLOW_VULKAN_CPU_DEVICES=1 VK_ICD_FILENAMES=${ORVO_GPU_TEST_DRIVER} ${ARGN})
  if(ORVO_SANITIZE)
    # The driver's and the layer's own one-time allocations are not leaks of ours.
    list(APPEND env LSAN_OPTIONS=suppressions=${ORVO_GPU_TEST_DIR}/gpu-lsan.supp:print_suppressions=0)
  endif()
  set(${out} ${env} PARENT_SCOPE)
endfunction()

# orvo_add_gpu_test(<name> SOURCES <files...> LIBS <libs...> [ENVIRONMENT <VAR=value...>])
# Like orvo_add_test, on Mesa's CPU device, and every case runs a second time
# (CTest name "validation.<case>") under the Khronos validation layer with
# synchronisation validation, where any validation error, hazard or warning fails
# the case; the layer's messages are kept in <build>/vulkan-validation/<case>.log.
function(orvo_add_gpu_test name)
  if(NOT ORVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  _orvo_gpu_test_environment(env ${ARG_ENVIRONMENT})
  orvo_add_test(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} ENVIRONMENT ${env})

  orvo_discover_tests(${name}
    PREFIX "validation."
    ENVIRONMENT ${env} ORVO_VULKAN_VALIDATION_LOG_DIR=${CMAKE_BINARY_DIR}/vulkan-validation
    LAUNCHER ${ORVO_GPU_TEST_DIR}/vulkan-validation-run.sh
    PROPERTIES LABELS vulkan-validation)
endfunction()

# orvo_add_vulkan_validation_probe(<name> SOURCES <files...> LIBS <libs...> EXPECT <message ids...>)
# A GPU test program that makes deliberately invalid calls, run only under the
# validation layer: it passes when the layer reports each of the messages and
# nothing else, which shows that the validation runs above are live.
function(orvo_add_vulkan_validation_probe name)
  if(NOT ORVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;EXPECT" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  list(JOIN ARG_EXPECT "," expected)
  _orvo_gpu_test_environment(env ORVO_VULKAN_VALIDATION_EXPECT=${expected}
    ORVO_VULKAN_VALIDATION_LOG_DIR=${CMAKE_BINARY_DIR}/vulkan-validation)
  add_test(NAME validation.${name}
    COMMAND ${ORVO_ENV_PROGRAM} ${env} ${ORVO_GPU_TEST_DIR}/vulkan-validation-run.sh $<TARGET_FILE:${name}>)
  set_tests_properties(validation.${name} PROPERTIES TIMEOUT 600 LABELS vulkan-validation)
endfunction()
