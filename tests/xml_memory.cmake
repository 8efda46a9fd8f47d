# Peak memory of reading a generated protocol of about 100 MB that consists
# mostly of content the model does not keep: it must not grow with the file.
find_package(Threads REQUIRED)
add_executable(wlgen_xml_memory ${CMAKE_CURRENT_SOURCE_DIR}/memory/xml_memory.cpp)
target_link_libraries(wlgen_xml_memory PRIVATE wlgen_core Threads::Threads)
target_compile_options(wlgen_xml_memory PRIVATE -Wall -Wextra -Wpedantic ${WLGEN_WERROR_FLAG})
add_test(NAME xml_memory_100mb COMMAND wlgen_xml_memory 100 64)
set_tests_properties(xml_memory_100mb PROPERTIES LABELS "memory" TIMEOUT 60)
