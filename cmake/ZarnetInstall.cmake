# Install rules (ZARNET_INSTALL): the two libraries, their headers (under
# include/zarnet, ZARNET_INSTALL_INCLUDEDIR), a CMake package with one
# component per library, and a pkg-config file per library.
# Each file belongs to one install component, a Debian package of its own
# (cmake/ZarnetPackage.cmake): the runtime of each shared library, the
# development files, and the tools (named where they are added).
include(CMakePackageConfigHelpers)

foreach(lib raw_logging debugging)
  install(TARGETS ${lib}_internal
    EXPORT zarnetTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT ${lib}_runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${lib}_runtime)
endforeach()
install(FILES raw_logging/raw_logging.h
  DESTINATION ${ZARNET_INSTALL_INCLUDEDIR}/raw_logging COMPONENT development)
install(FILES
  debugging/internal/address_is_readable.h
  debugging/internal/dynamic_symbols.h
  debugging/internal/elf_image_check.h
  debugging/internal/elf_mem_image.h
  debugging/internal/elf_mem_image_check.h
  debugging/internal/export.h
  debugging/internal/loaded_objects.h
  debugging/internal/readable_range.h
  debugging/internal/stack_unwinder.h
  debugging/internal/vdso_support.h
  ${PROJECT_BINARY_DIR}/include/debugging/internal/version.h
  DESTINATION ${ZARNET_INSTALL_INCLUDEDIR}/debugging/internal
  COMPONENT development)
if(NOT ZARNET_DEBIAN)
  install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT development)
endif()

set(ZARNET_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zarnet)
install(EXPORT zarnetTargets NAMESPACE zarnet:: DESTINATION ${ZARNET_CMAKE_DIR}
  COMPONENT development)
configure_package_config_file(cmake/zarnetConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zarnetConfig.cmake INSTALL_DESTINATION ${ZARNET_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zarnetConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zarnetConfig.cmake
  ${PROJECT_BINARY_DIR}/zarnetConfigVersion.cmake DESTINATION ${ZARNET_CMAKE_DIR}
  COMPONENT development)

# pkg-config files name the prefix as it is at install time, which
# `cmake --install --prefix P` may choose after configuring: the templates are
# filled here except for the prefix, and finished by the install step.
# (A moved tree is found with `pkg-config --define-prefix`.)
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(ZARNET_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(ZARNET_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(BUILD_SHARED_LIBS)
  set(ZARNET_PC_CFLAGS "")
else()
  set(ZARNET_PC_CFLAGS " -DZARNET_STATIC")
endif()
set(ZARNET_PC_PREFIX "@ZARNET_PC_PREFIX@")
foreach(pc zarnet_raw_logging_internal zarnet_debugging_internal)
  set(_pc ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc)
  configure_file(cmake/${pc}.pc.in ${_pc}.in @ONLY)
  install(CODE "
    cmake_path(SET ZARNET_PC_PREFIX NORMALIZE \"\${CMAKE_INSTALL_PREFIX}\")
    string(REGEX REPLACE \"(.)/$\" \"\\\\1\" ZARNET_PC_PREFIX \"\${ZARNET_PC_PREFIX}\")
    configure_file(\"${_pc}.in\" \"${_pc}\" @ONLY)" COMPONENT development)
  install(FILES ${_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endforeach()
