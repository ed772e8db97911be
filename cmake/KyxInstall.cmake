# What `cmake --install` puts under the prefix: the shared library (with its
# SONAME), the public headers under include/kyxService/, kyxreg, a
# pkg-config file and a CMake package. Every path in them is relative to
# the prefix, so an installed tree can be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(kyxService PROPERTIES VERSION ${PROJECT_VERSION}
                                            SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(kyxService INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/kyxService>)

install(TARGETS kyxService EXPORT kyxServiceTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
file(GLOB kyx_public_headers ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${kyx_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kyxService)
if(TARGET kyxreg)
  install(TARGETS kyxreg RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(kyx_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kyxService)
install(EXPORT kyxServiceTargets NAMESPACE kyxService:: DESTINATION ${kyx_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kyxServiceConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kyxServiceConfig.cmake INSTALL_DESTINATION ${kyx_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kyxServiceConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kyxServiceConfig.cmake
              ${PROJECT_BINARY_DIR}/kyxServiceConfigVersion.cmake
        DESTINATION ${kyx_cmake_dir})

# pkg-config finds the prefix from where the file lies (${pcfiledir}).
file(RELATIVE_PATH KYX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kyxservice.pc.in ${PROJECT_BINARY_DIR}/kyxservice.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kyxservice.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
