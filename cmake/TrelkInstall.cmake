# cmake --install: the layer libraries, the public headers in their folder layout below
# include/trelk, the default skin and the CA bundle below share/trelk, the CMake package
# (find_package(trelk CONFIG) gives trelk::client and the layers it brings) and trelk.pc.
include(CMakePackageConfigHelpers)

get_property(trelk_layers GLOBAL PROPERTY TRELK_LAYERS)
install(TARGETS ${trelk_layers} EXPORT trelkTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trelk)

# Headers of the product folders only (tests, bench, fuzz and examples stay out).
foreach(dir app base comm crypto firmware framework statistics template_engine util utrelk)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trelk/${dir}
    FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
endforeach()

install(FILES ${TRELK_DEFAULT_SKIN_ZIP} DESTINATION ${CMAKE_INSTALL_DATADIR}/trelk/skins/trelk)
install(FILES ${trelk_ca_bundle} DESTINATION ${CMAKE_INSTALL_DATADIR}/trelk)

set(trelk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/trelk)
install(EXPORT trelkTargets NAMESPACE trelk:: FILE trelkTargets.cmake DESTINATION ${trelk_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/trelkConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/trelkConfig.cmake INSTALL_DESTINATION ${trelk_cmake_dir}
  PATH_VARS CMAKE_INSTALL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/trelkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/trelkConfig.cmake ${PROJECT_BINARY_DIR}/cmake/trelkConfigVersion.cmake
  DESTINATION ${trelk_cmake_dir})

# pkg-config: the static libraries from the top layer down, then what they link.
set(trelk_pc_libs "")
list(REVERSE trelk_layers)
foreach(layer ${trelk_layers})
  string(APPEND trelk_pc_libs " -l${layer}")
endforeach()
# The prefix relative to the .pc file's folder, so that the installed tree can move.
file(RELATIVE_PATH trelk_pc_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" trelk_pc_prefix "${trelk_pc_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/trelk.pc.in ${PROJECT_BINARY_DIR}/cmake/trelk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/trelk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
