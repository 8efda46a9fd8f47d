# The installed package: a Release build of the tree with warnings as
# errors, `cmake --install` into a temporary prefix, and a consumer project
# built against it through find_package(wlgen) and pkg-config.
add_test(NAME install.consumer
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/install.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(install.consumer PROPERTIES TIMEOUT 900 LABELS install)
