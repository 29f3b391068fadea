# What `cmake --install` puts under a prefix: the programs, their man pages, the launcher's
# shared library with its C header and a pkg-config file, and the repair library with its
# public headers; all as a CMake package, so that a launcher links either with
# find_package(Trovemend CONFIG REQUIRED) and target_link_libraries(... Trovemend::trovemend)
# (the C interface) or Trovemend::repair (the C++ archives).
include(CMakePackageConfigHelpers)

set(TROVEMEND_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Trovemend)
install(TARGETS trovemend_shared EXPORT TrovemendLibraryTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/trovemend/trovemend.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trovemend)
install(EXPORT TrovemendLibraryTargets NAMESPACE Trovemend:: DESTINATION ${TROVEMEND_CMAKE_DIR})
if(WIN32)
  install(FILES ${PROJECT_BINARY_DIR}/trovemend.def ${PROJECT_BINARY_DIR}/trovemend.lib
          DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
# The prefix is found from where the file lies, so the installed tree may be moved.
file(RELATIVE_PATH TROVEMEND_PC_TO_PREFIX
     /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/trovemend.pc.in ${PROJECT_BINARY_DIR}/trovemend.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/trovemend.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
configure_package_config_file(cmake/TrovemendConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/TrovemendConfig.cmake
                              INSTALL_DESTINATION ${TROVEMEND_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TrovemendConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TrovemendConfig.cmake
              ${PROJECT_BINARY_DIR}/TrovemendConfigVersion.cmake
        DESTINATION ${TROVEMEND_CMAKE_DIR})

install(TARGETS trovemend trovemend-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/trovemend.1 man/trovemend-inspect.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The library is packaged where its dependency, {fmt}, is a package too: not in the cross
# build, which uses {fmt}'s headers alone.
if(NOT CMAKE_CROSSCOMPILING)
  set_target_properties(trovemend_repair PROPERTIES EXPORT_NAME repair)
  set_target_properties(trovemend_pack PROPERTIES EXPORT_NAME pack)
  set_target_properties(trovemend_messages PROPERTIES EXPORT_NAME messages)
  set_target_properties(trovemend_storage PROPERTIES EXPORT_NAME storage)
  set_target_properties(trovemend_platform PROPERTIES EXPORT_NAME platform)
  # Only linked, never compiled with: the warning flags stay the project's own.
  set_target_properties(trovemend_warnings PROPERTIES EXPORT_NAME project_warnings)
  install(TARGETS trovemend_repair trovemend_pack trovemend_messages trovemend_storage
                  trovemend_platform trovemend_warnings
          EXPORT TrovemendTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trovemend)
  foreach(layer repair pack messages storage platform)
    install(DIRECTORY ${layer}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/trovemend/${layer}
            FILES_MATCHING PATTERN "*.h" PATTERN "posix" EXCLUDE PATTERN "windows" EXCLUDE)
  endforeach()

  install(EXPORT TrovemendTargets NAMESPACE Trovemend:: DESTINATION ${TROVEMEND_CMAKE_DIR})
endif()
