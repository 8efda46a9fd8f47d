# The benchmark scripts, pointed at a directory that is not a build: one
# line on stderr saying which command to run first, exit status 2.
add_test(NAME scripts.without_a_build
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/scripts_without_build.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(scripts.without_a_build PROPERTIES TIMEOUT 60)
