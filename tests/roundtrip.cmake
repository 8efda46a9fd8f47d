# Values carried through the generated client and server code of the test
# protocols and the stand-in runtimes (tests/rust/roundtrip). Its build
# script runs the wlgen CLI of this build tree.
add_test(NAME roundtrip
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
          ${CMAKE_CURRENT_SOURCE_DIR}/rust/roundtrip test)
set_tests_properties(roundtrip PROPERTIES TIMEOUT 1200 LABELS cargo)
