# The stand-in runtime libraries and the hand-written sample of generated
# code that runs through them (rust/runtimes).
add_test(NAME runtimes
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_SOURCE_DIR}/rust/runtimes test --workspace)
set_tests_properties(runtimes PROPERTIES TIMEOUT 1200 LABELS cargo)
