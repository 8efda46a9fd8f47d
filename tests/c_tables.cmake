# Generated C-layout tables of the core protocol against the tables that the
# Wayland C client library exports (tests/rust/c-tables).
add_test(NAME c_tables.client_library
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/rust/c-tables test)
set_tests_properties(c_tables.client_library PROPERTIES TIMEOUT 1200 LABELS cargo)
