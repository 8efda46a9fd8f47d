# examples/mini-compositor's seat with clients of our own
# (tests/rust/mini-compositor-seat): a text copied in one client and pasted
# in another through the compositor.
add_test(NAME mini_compositor_seat
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/rust/mini-compositor-seat test --test selection)
set_tests_properties(mini_compositor_seat PROPERTIES TIMEOUT 1200 LABELS cargo)
