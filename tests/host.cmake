# The Rust macro host: the macros on real protocols, stop messages as
# compile errors, messages through the Wayland C libraries with generated
# tables, and the two documented ways of using wlgen.
set(WLGEN_CARGO ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh)
set(WLGEN_REPO ${CMAKE_SOURCE_DIR})

function(wlgen_cargo_test name crate)
  add_test(NAME ${name}
    COMMAND ${WLGEN_CARGO} ${CMAKE_BINARY_DIR} ${crate} ${ARGN})
  # Cargo serialises builds in the shared target directory; a first build
  # also compiles the C++ core for the macro crate.
  set_tests_properties(${name} PROPERTIES TIMEOUT 1200 LABELS cargo)
endfunction()

wlgen_cargo_test(host.macro_use ${CMAKE_CURRENT_SOURCE_DIR}/rust/macro-use test)
wlgen_cargo_test(host.wire ${CMAKE_CURRENT_SOURCE_DIR}/rust/wire test)
wlgen_cargo_test(host.example_macro_use ${WLGEN_REPO}/examples/macro-use run)
wlgen_cargo_test(host.example_build_script ${WLGEN_REPO}/examples/build-script run)

add_test(NAME host.compile_fail
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/compile_fail.sh ${CMAKE_BINARY_DIR})
set_tests_properties(host.compile_fail PROPERTIES TIMEOUT 1200 LABELS cargo)

add_test(NAME host.rebuild_on_change
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/rebuild_on_change.sh ${CMAKE_BINARY_DIR})
set_tests_properties(host.rebuild_on_change PROPERTIES TIMEOUT 1200 LABELS cargo)

# The round-trip tests over macro-generated code.
wlgen_cargo_test(host.roundtrip_macro ${CMAKE_CURRENT_SOURCE_DIR}/rust/roundtrip-macro test)
