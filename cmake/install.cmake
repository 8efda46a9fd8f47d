# What `cmake --install` puts under the prefix:
#   bin/wlgen                                 the command-line tool
#   LIBDIR/libwlgen_core.a                    the core (static, position-independent)
#   include/wlgen/wlgen_capi.h                its C interface
#   LIBDIR/cmake/wlgen/                       find_package(wlgen): wlgen::core, wlgen::wlgen
#   LIBDIR/pkgconfig/wlgen.pc                 pkg-config: flags, and the tool as `wlgen`
# Every installed file locates the others relative to itself, so the tree
# can be installed with `--prefix` anywhere and moved.
include(CMakePackageConfigHelpers)

set(WLGEN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/wlgen)

set_target_properties(wlgen_core PROPERTIES PUBLIC_HEADER ${CMAKE_CURRENT_SOURCE_DIR}/src/capi/wlgen_capi.h)
install(TARGETS wlgen_core wlgen EXPORT wlgenTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wlgen)
install(EXPORT wlgenTargets NAMESPACE wlgen:: DESTINATION ${WLGEN_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/wlgenConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/wlgenConfig.cmake
  INSTALL_DESTINATION ${WLGEN_CMAKE_DIR})
# The C interface may change between minor versions while the major is 0.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/wlgenConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wlgenConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/wlgenConfigVersion.cmake
  DESTINATION ${WLGEN_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own directory.
file(RELATIVE_PATH WLGEN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" WLGEN_PC_TO_PREFIX "${WLGEN_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/wlgen.pc.in ${CMAKE_CURRENT_BINARY_DIR}/wlgen.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/wlgen.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
