# examples/paint against examples/mini-compositor over a listening socket in
# a temporary XDG_RUNTIME_DIR; the compositor's PNG pictures are compared
# with paint's pixels (tests/rust/paint-e2e builds both examples).
add_test(NAME paint_e2e
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/rust/paint-e2e test)
set_tests_properties(paint_e2e PROPERTIES TIMEOUT 1200 LABELS cargo)

# The compositor's own tests: pixel conversion, and pools whose file a
# client shrank (SIGBUS caught, the client ended).
add_test(NAME mini_compositor
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_SOURCE_DIR}/examples/mini-compositor test)
set_tests_properties(mini_compositor PROPERTIES TIMEOUT 1200 LABELS cargo)
