# The runtimes stay lint-clean and fully documented: clippy with warnings
# as errors (the crates warn on missing documentation), on both backends,
# and the documentation builds without a broken link.
add_test(NAME runtimes.lint
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_SOURCE_DIR}/rust/runtimes clippy --workspace --all-targets -- -D warnings)
add_test(NAME runtimes.lint_c_backend
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_SOURCE_DIR}/rust/runtimes clippy --workspace --all-targets
          --features quorlin/c-backend,sample/c-backend -- -D warnings)
add_test(NAME runtimes.doc
  COMMAND ${CMAKE_COMMAND} -E env RUSTDOCFLAGS=-Dwarnings
          ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_SOURCE_DIR}/rust/runtimes doc --workspace --no-deps)
set_tests_properties(runtimes.lint runtimes.lint_c_backend runtimes.doc PROPERTIES TIMEOUT 1200 LABELS cargo)
