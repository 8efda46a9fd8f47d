# The C++ sources follow the repository's .clang-format.
find_program(CLANG_FORMAT clang-format)
if(CLANG_FORMAT)
  file(GLOB_RECURSE WLGEN_FORMATTED_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h
    ${CMAKE_SOURCE_DIR}/tools/*.cpp ${CMAKE_SOURCE_DIR}/bench/*.cpp
    ${CMAKE_SOURCE_DIR}/tests/unit/*.cpp ${CMAKE_SOURCE_DIR}/tests/unit/*.h
    ${CMAKE_SOURCE_DIR}/tests/memory/*.cpp ${CMAKE_SOURCE_DIR}/tests/fuzz/*.cpp)
  add_test(NAME clang_format
    COMMAND ${CLANG_FORMAT} --dry-run -Werror ${WLGEN_FORMATTED_SOURCES})
endif()
