# A generated client on quorlin against the Wayland C server library over a
# socket pair (tests/rust/interop-client). Its build script runs the wlgen
# CLI of this build tree. Every test binary runs, even after a failing one.
add_test(NAME interop.client
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/rust/interop-client test --no-fail-fast)
set_tests_properties(interop.client PROPERTIES TIMEOUT 1200 LABELS cargo)
