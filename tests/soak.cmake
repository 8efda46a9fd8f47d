# A short run of the soak benchmark (bench/soak): hostile clients of every
# kind against examples/mini-compositor for a few seconds, and a small
# teardown. It checks only that the compositor lives through it, the
# well-behaved client is never refused, and SIGTERM ends it cleanly; the
# figures themselves are the benchmark's, not a test's.
add_test(NAME soak.smoke
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/soak_smoke.sh ${CMAKE_BINARY_DIR})
set_tests_properties(soak.smoke PROPERTIES TIMEOUT 1200 LABELS cargo)
