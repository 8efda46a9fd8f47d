# A client written as a new user would, in a crate outside the tree with
# path dependencies into it (the standard protocols, the shared-memory
# pool), built and run against examples/mini-compositor and weston.
add_test(NAME new_user_client
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/new_user_client.sh ${CMAKE_BINARY_DIR})
set_tests_properties(new_user_client PROPERTIES TIMEOUT 1200 LABELS cargo)
