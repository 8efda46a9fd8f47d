# The README's recipe for using wlgen from a crate of one's own, followed as
# written outside the source tree, with an installed core and with a copy of
# the host crate that carries its own sources (tests/ecosystem.sh).
add_test(NAME ecosystem.recipe
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/ecosystem.sh ${CMAKE_BINARY_DIR})
set_tests_properties(ecosystem.recipe PROPERTIES
  TIMEOUT 1200
  LABELS cargo
  REQUIRED_FILES $<TARGET_FILE:wlgen>)
