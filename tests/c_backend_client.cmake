# The client suites on mernhold's backend over libwayland-client.so.0
# (cargo feature `c-backend`), and what only that backend does: EGL drawing
# through the connection's pointers (examples/egl-triangle's pictures) and a
# connection adopted from C code (tests/rust/c-client). Where the C library
# answers differently, the tests say so under the feature.
function(wlgen_c_client_test name crate)
  add_test(NAME ${name}
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR} ${crate} ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 1200 LABELS "cargo;c_backend")
endfunction()

# Generated client code against the Wayland C server library.
wlgen_c_client_test(interop.client.c_backend ${CMAKE_CURRENT_SOURCE_DIR}/rust/interop-client
  test --no-fail-fast --features c-backend)
# examples/globals against the C server library and scripted sockets.
wlgen_c_client_test(globals_example.c_backend ${CMAKE_CURRENT_SOURCE_DIR}/rust/globals-example
  test --features c-backend)
# examples/egl-triangle on examples/mini-compositor, and the C toolkit.
wlgen_c_client_test(c_client ${CMAKE_CURRENT_SOURCE_DIR}/rust/c-client test)
