# examples/mini-compositor's seat (tests/rust/mini-compositor-seat): clients
# of our own hear every key and pointer event an input script makes, at
# surface-local coordinates, and share a selection through the compositor;
# foot runs a command the script typed, weston-terminal shows typed text.
add_test(NAME mini_compositor_seat
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/rust/mini-compositor-seat test)
set_tests_properties(mini_compositor_seat PROPERTIES TIMEOUT 1200 LABELS cargo)
