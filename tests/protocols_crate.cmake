# rust/protocols: the client and server bindings of the core protocol and of
# every wayland-protocols file, all features on (each protocol compiled on
# both sides), with its tests: both sides talking over a socket pair, the
# shared-memory pool, and the protocol copies checked against the installed
# package.
add_test(NAME protocols_crate
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_SOURCE_DIR}/rust/protocols test --features all)
set_tests_properties(protocols_crate PROPERTIES TIMEOUT 1200 LABELS cargo)

# The same with both sides on the backend over the Wayland C libraries,
# which marshal through the generated C tables (an extension's table
# pointing at another protocol's).
add_test(NAME protocols_crate.c_backend
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_SOURCE_DIR}/rust/protocols test --features all,c-backend)
set_tests_properties(protocols_crate.c_backend PROPERTIES TIMEOUT 1200 LABELS "cargo;c_backend")
