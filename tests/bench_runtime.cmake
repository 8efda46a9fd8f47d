# A smoke run of the runtime benchmark (bench/runtime): generated code on
# quorlin and tavisk over a socket pair, with counts too small to measure
# anything. The measurement itself is bench/runtime-vs-c, not a test.
add_test(NAME bench_runtime.smoke
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_SOURCE_DIR}/bench/runtime run --quiet --
          --flood 2000 --roundtrips 20 --events 2000)
set_tests_properties(bench_runtime.smoke PROPERTIES TIMEOUT 1200 LABELS cargo
  PASS_REGULAR_EXPRESSION "allocs_per_message [0-9.]+")
