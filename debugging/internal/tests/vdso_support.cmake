find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZARNET_VDSO_LIBELF REQUIRED IMPORTED_TARGET libelf)

# The process's own vDSO (checked against libelf), the fallbacks reached
# through SetBase, and images built by the tests.
zarnet_add_test(vdso_support_test
  SOURCES vdso_support_test.cc
  LIBS PkgConfig::ZARNET_VDSO_LIBELF Threads::Threads)

# getauxval() interposed by the test program itself: the discovery's
# fallback to /proc/self/auxv, and bases that are never discovered twice.
zarnet_add_test(vdso_support_auxv_test SOURCES vdso_support_auxv_test.cc)
