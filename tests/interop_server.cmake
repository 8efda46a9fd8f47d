# The Wayland C client library against a server on tavisk running generated
# server code, over socket pairs (tests/rust/interop-server). Its build
# script runs the wlgen CLI of this build tree.
add_test(NAME interop.server
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/rust/interop-server test)
set_tests_properties(interop.server PROPERTIES TIMEOUT 1200 LABELS cargo)
