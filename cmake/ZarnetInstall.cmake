include(CMakePackageConfigHelpers)

# Installed side by side, the two libraries find each other wherever the
# tree is installed, also when a program links only one of them directly.
set_target_properties(raw_logging_internal debugging_internal PROPERTIES
  INSTALL_RPATH "$ORIGIN")

install(TARGETS raw_logging_internal debugging_internal
  EXPORT zarnetTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES raw_logging/raw_logging.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/raw_logging)
install(FILES
  debugging/internal/address_is_readable.h
  debugging/internal/elf_mem_image.h
  debugging/internal/elf_mem_image_check.h
  debugging/internal/export.h
  debugging/internal/vdso_support.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/debugging/internal)

set(ZARNET_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zarnet)
install(EXPORT zarnetTargets NAMESPACE zarnet:: DESTINATION ${ZARNET_CMAKE_DIR})
configure_package_config_file(cmake/zarnetConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zarnetConfig.cmake INSTALL_DESTINATION ${ZARNET_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zarnetConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zarnetConfig.cmake
  ${PROJECT_BINARY_DIR}/zarnetConfigVersion.cmake DESTINATION ${ZARNET_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so that an install with
# `cmake --install --prefix P` (chosen after configuring) is described right.
file(RELATIVE_PATH ZARNET_PC_TO_PREFIX
  "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" ZARNET_PC_TO_PREFIX "${ZARNET_PC_TO_PREFIX}")
configure_file(cmake/zarnet_debugging_internal.pc.in
  ${PROJECT_BINARY_DIR}/zarnet_debugging_internal.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zarnet_debugging_internal.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
