# examples/globals, built by its test crate and run against the Wayland C
# server library and against scripted bare sockets.
add_test(NAME globals_example
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/rust/globals-example test)
set_tests_properties(globals_example PROPERTIES TIMEOUT 1200 LABELS cargo)
