# The sanitizer builds: a second build tree beside this one with
# AddressSanitizer and UndefinedBehaviorSanitizer (`<build>-asan`), in which
# the core, the CLI and the unit tests (the CLI tests among them, which run
# the instrumented CLI) are built and run, and a third with ThreadSanitizer
# (`<build>-tsan`) for the test of parallel calls alone. Each tree is
# configured and built by a CTest fixture, so `ctest` (and scripts/test)
# runs them beside the normal tests.
if(WLGEN_SANITIZE)
  # Inside a sanitizer tree: the ThreadSanitizer one needs only the test of
  # parallel calls.
  if(WLGEN_SANITIZE STREQUAL "thread")
    add_executable(wlgen_parallel_tests ${CMAKE_CURRENT_SOURCE_DIR}/unit/parallel_test.cpp)
    target_link_libraries(wlgen_parallel_tests PRIVATE wlgen_core GTest::gtest GTest::gtest_main)
    target_compile_definitions(wlgen_parallel_tests PRIVATE
      WLGEN_TEST_PROTOCOLS="${CMAKE_CURRENT_SOURCE_DIR}/protocols")
  endif()
  return()
endif()

set(WLGEN_SANITIZER_BUILD ${CMAKE_CURRENT_SOURCE_DIR}/sanitizer_build.sh)
set(WLGEN_ASAN_DIR ${CMAKE_BINARY_DIR}-asan)
set(WLGEN_TSAN_DIR ${CMAKE_BINARY_DIR}-tsan)

add_test(NAME sanitizers.asan_ubsan.build
  COMMAND bash ${WLGEN_SANITIZER_BUILD} ${CMAKE_SOURCE_DIR} ${WLGEN_ASAN_DIR}
          address,undefined wlgen wlgen_unit_tests)
set_tests_properties(sanitizers.asan_ubsan.build PROPERTIES
  FIXTURES_SETUP asan_ubsan LABELS sanitizers TIMEOUT 1800)
add_test(NAME sanitizers.asan_ubsan.unit COMMAND ${WLGEN_ASAN_DIR}/tests/wlgen_unit_tests)
# A finding aborts the process, so that a CLI child with one cannot pass
# for a CLI that exits 1.
set_tests_properties(sanitizers.asan_ubsan.unit PROPERTIES
  FIXTURES_REQUIRED asan_ubsan LABELS sanitizers TIMEOUT 900
  ENVIRONMENT "ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

add_test(NAME sanitizers.tsan.build
  COMMAND bash ${WLGEN_SANITIZER_BUILD} ${CMAKE_SOURCE_DIR} ${WLGEN_TSAN_DIR}
          thread wlgen_parallel_tests)
set_tests_properties(sanitizers.tsan.build PROPERTIES
  FIXTURES_SETUP tsan LABELS sanitizers TIMEOUT 1800)
add_test(NAME sanitizers.tsan.parallel_calls COMMAND ${WLGEN_TSAN_DIR}/tests/wlgen_parallel_tests)
set_tests_properties(sanitizers.tsan.parallel_calls PROPERTIES
  FIXTURES_REQUIRED tsan LABELS sanitizers TIMEOUT 900
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
