# Debian packages, `cpack -G DEB` in a build configured with the deb preset
# (prefix /usr, ZARNET_DEBIAN). One runtime package per shared library, named
# after its SONAME as Debian's policy asks (libdebugging_internal.so.1 is
# libdebugging-internal1); one development package for both, since they are
# installed, found and versioned together; and the tools.
set(CPACK_PACKAGE_NAME zarnet-debugging)
set(CPACK_PACKAGE_VENDOR zarnet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zarnet developers <debugging@zarnet.org>")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL raw_logging_runtime debugging_runtime development)
if(TARGET zarnet_vdsoinfo)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Our own libraries are not installed packages yet when dpkg-shlibdeps runs:
# it finds them in the build tree and leaves them out, so that each package
# names its siblings below, with the exact version built together.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/raw_logging ${PROJECT_BINARY_DIR}/debugging)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(_zarnet_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
# The loader's cache is refreshed by the ldconfig trigger, as Debian asks.
# CPack also gives each package with a library under /usr/lib a postinst
# and a postrm that call ldconfig; cmake/ZarnetDebScripts.cmake takes them
# out once the packages are written.
set(_zarnet_deb_runtime_control ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/ZarnetDebScripts.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RAW_LOGGING_RUNTIME_PACKAGE_NAME libraw-logging-internal1)
set(CPACK_DEBIAN_RAW_LOGGING_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RAW_LOGGING_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${_zarnet_deb_runtime_control})
set(CPACK_DEBIAN_RAW_LOGGING_RUNTIME_DESCRIPTION
"zarnet raw logging: async-signal-safe fatal reports
One line on standard error, formatted without the C library's formatter
and without heap memory, then abort(): the fatal checks of the zarnet
debugging library.")

set(CPACK_DEBIAN_DEBUGGING_RUNTIME_PACKAGE_NAME libdebugging-internal1)
set(CPACK_DEBIAN_DEBUGGING_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEBUGGING_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${_zarnet_deb_runtime_control})
set(CPACK_DEBIAN_DEBUGGING_RUNTIME_PACKAGE_DEPENDS
  "libraw-logging-internal1 (= ${_zarnet_deb_version})")
set(CPACK_DEBIAN_DEBUGGING_RUNTIME_DESCRIPTION
"zarnet debugging: probe memory, read mapped ELF images, find the vDSO
Low-level debugging support for Linux x86-64 processes, for profilers,
crash handlers, unwinders and symbolizers: whether an address is readable
without touching it, the dynamic symbols of an ELF image mapped in memory,
and the current CPU through the vDSO. No heap, no locks, no faults;
async-signal-safe.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzarnet-debugging-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libdebugging-internal1 (= ${_zarnet_deb_version}), libraw-logging-internal1 (= ${_zarnet_deb_version})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"zarnet debugging: development files
Headers, the CMake package (find_package(zarnet)) and the pkg-config files
(zarnet_debugging_internal, zarnet_raw_logging_internal) of the zarnet
debugging library: readability probe, mapped ELF images, vDSO and current
CPU for Linux x86-64.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vdsoinfo)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
  "libdebugging-internal1 (= ${_zarnet_deb_version})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"list the symbols of the vDSO or of an ELF file
vdsoinfo shows the process's vDSO as the zarnet debugging library reads
it: its dynamic symbols with versions and addresses, the routine behind
the current-CPU query, and the readability of a few addresses. Given an
ELF file, it lists the file's dynamic symbols without running or loading
it. Text or JSON output.")

# Debian wants a copyright file and a changelog in each package's own
# documentation directory.
if(ZARNET_DEBIAN)
  set(_zarnet_deb_docs ${PROJECT_BINARY_DIR}/debian)
  # string(TIMESTAMP) honours SOURCE_DATE_EPOCH, for a reproducible package.
  string(TIMESTAMP _zarnet_deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(packaging/debian/changelog.in ${_zarnet_deb_docs}/changelog.Debian @ONLY)
  execute_process(COMMAND gzip -9nf ${_zarnet_deb_docs}/changelog.Debian
    RESULT_VARIABLE _zarnet_gzip)
  if(NOT _zarnet_gzip EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${_zarnet_deb_docs}/changelog.Debian")
  endif()
  # The tags that lintian keeps, each explained in the overrides file.
  foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} _c)
    set(_package ${CPACK_DEBIAN_${_c}_PACKAGE_NAME})
    install(FILES packaging/debian/copyright ${_zarnet_deb_docs}/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package}
      COMPONENT ${component})
    install(FILES packaging/debian/lintian-overrides RENAME ${_package}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      COMPONENT ${component})
  endforeach()
  # Manual pages are installed compressed.
  if(TARGET zarnet_vdsoinfo)
    install(CODE "execute_process(COMMAND gzip -9nf
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/vdsoinfo.1\")"
      COMPONENT tools)
  endif()
endif()

include(CPack)
