# Every protocol and fixture through the wlgen CLI, compiled against the
# stand-in runtimes (tests/rust/gen-compile); the runtime scenario of
# rust/runtimes/sample also runs against the generated code there.
# The crate runs the CLI that the build tree holds, so the test needs the
# wlgen target built; cargo reruns the generation whenever the binary changes.
add_test(NAME gen_compile
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/rust/gen-compile test)
set_tests_properties(gen_compile PROPERTIES
  TIMEOUT 1200
  LABELS cargo
  REQUIRED_FILES $<TARGET_FILE:wlgen>
  ENVIRONMENT WLGEN=$<TARGET_FILE:wlgen>)
