# The suites again on mernhold's second backend, over the Wayland C
# libraries (cargo feature `c-backend`). Where the C library answers
# differently, the tests say so under that feature (see "Two backends" in
# rust/runtimes/README.md).
function(wlgen_c_backend_test name crate)
  add_test(NAME ${name}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR} ${crate} ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 1200 LABELS "cargo;c_backend")
endfunction()

# The runtimes' own tests and the sample scenario.
wlgen_c_backend_test(runtimes.c_backend ${CMAKE_SOURCE_DIR}/rust/runtimes
  test --workspace --features mernhold/c-backend,tavisk/c-backend,sample/c-backend)
# Generated code of the test protocols, from the CLI and from the macros.
wlgen_c_backend_test(roundtrip.c_backend ${CMAKE_CURRENT_SOURCE_DIR}/rust/roundtrip
  test --features c-backend)
wlgen_c_backend_test(roundtrip_macro.c_backend ${CMAKE_CURRENT_SOURCE_DIR}/rust/roundtrip-macro
  test --features c-backend)
# C clients against a server on the C backend, the robustness and load
# tests among them.
wlgen_c_backend_test(interop.server.c_backend ${CMAKE_CURRENT_SOURCE_DIR}/rust/interop-server
  test --no-fail-fast --features c-backend)
# examples/paint on examples/mini-compositor, both built on the C backend
# (in a target directory of its own: tests/rust/paint-e2e), the protocol
# logs of the two and examples/components among them.
wlgen_c_backend_test(paint_e2e.c_backend ${CMAKE_CURRENT_SOURCE_DIR}/rust/paint-e2e
  test --features c-backend)
# Real terminals (foot, weston-terminal) and clients of our own on
# examples/mini-compositor, compositor and our clients on the C backend.
wlgen_c_backend_test(mini_compositor_seat.c_backend ${CMAKE_CURRENT_SOURCE_DIR}/rust/mini-compositor-seat
  test --no-fail-fast --features c-backend)
