# Random sane protocols (tests/fuzz/random_protocol.*): their three outputs
# compiled together in one crate against the stand-in runtimes
# (tests/rust/random-protocols), with a fixed seed. scripts/property-test
# runs more of them with random seeds. The generator is also linked into the
# unit tests, which check that names no identifier can be made of stop the
# generators.
add_library(wlgen_random_protocol STATIC ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/random_protocol.cpp)
target_include_directories(wlgen_random_protocol PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
target_link_libraries(wlgen_random_protocol PUBLIC ICU::uc)
target_compile_options(wlgen_random_protocol PRIVATE -Wall -Wextra -Wpedantic ${WLGEN_WERROR_FLAG})

add_executable(wlgen_random_protocols ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/random_protocols_main.cpp)
target_link_libraries(wlgen_random_protocols PRIVATE wlgen_random_protocol)
set_target_properties(wlgen_random_protocols PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

target_link_libraries(wlgen_unit_tests PRIVATE wlgen_random_protocol)

if(NOT WLGEN_SANITIZE)
  add_test(NAME property.random_protocols
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/cargo.sh ${CMAKE_BINARY_DIR}
            ${CMAKE_CURRENT_SOURCE_DIR}/rust/random-protocols check)
  set_tests_properties(property.random_protocols PROPERTIES
    TIMEOUT 1200
    LABELS "cargo;property"
    ENVIRONMENT "WLGEN=$<TARGET_FILE:wlgen>;WLGEN_RANDOM_PROTOCOLS=$<TARGET_FILE:wlgen_random_protocols>;WLGEN_PROPERTY_SEED=1;WLGEN_PROPERTY_COUNT=300")
endif()
