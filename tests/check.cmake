# `wlgen check`: the bundled protocols give no warning, and each warning's
# fixture gives exactly its warnings while the code generated from it does
# not compile (tests/check.sh).
add_test(NAME check.lint
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/check.sh ${CMAKE_BINARY_DIR})
set_tests_properties(check.lint PROPERTIES
  TIMEOUT 1200
  LABELS cargo
  REQUIRED_FILES $<TARGET_FILE:wlgen>
  ENVIRONMENT WLGEN=$<TARGET_FILE:wlgen>)
