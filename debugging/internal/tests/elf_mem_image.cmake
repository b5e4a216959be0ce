# Tests of the in-memory ELF image: synthetic images from the builder, and
# real images (the process's vDSO, the C library, a shared object built
# here) checked against libelf.
zarnet_add_test(elf_mem_image_test SOURCES elf_mem_image_test.cc)

# The shared object under test, linked as usual (its dynamic section is
# writable, so the loader rebases entries in place) ...
set(_testdata ${CMAKE_CURRENT_SOURCE_DIR}/testdata)
add_library(zarnet_versioned_object MODULE testdata/versioned_object.cc)
set_target_properties(zarnet_versioned_object PROPERTIES
  LINK_DEPENDS ${_testdata}/versioned_object.map)
target_link_options(zarnet_versioned_object PRIVATE
  -Wl,--hash-style=both
  -Wl,--version-script=${_testdata}/versioned_object.map)
zarnet_set_warnings(zarnet_versioned_object)

# ... and a copy whose PT_DYNAMIC lacks PF_W, which the loader leaves as
# linked.
add_executable(zarnet_clear_dynamic_write_flag
  testdata/clear_dynamic_write_flag.cc)
zarnet_set_warnings(zarnet_clear_dynamic_write_flag)
set(_readonly_object
  ${CMAKE_CURRENT_BINARY_DIR}/libzarnet_versioned_object_ro_dynamic.so)
add_custom_command(OUTPUT ${_readonly_object}
  COMMAND zarnet_clear_dynamic_write_flag
          $<TARGET_FILE:zarnet_versioned_object> ${_readonly_object}
  DEPENDS zarnet_versioned_object zarnet_clear_dynamic_write_flag
  COMMENT "Clearing PF_W of PT_DYNAMIC in a copy of the test object")
add_custom_target(zarnet_versioned_object_ro_dynamic ALL
  DEPENDS ${_readonly_object})

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
zarnet_add_test(elf_mem_image_real_test
  SOURCES elf_mem_image_real_test.cc
  LIBS PkgConfig::LIBELF ${CMAKE_DL_LIBS})
add_dependencies(elf_mem_image_real_test zarnet_versioned_object
  zarnet_versioned_object_ro_dynamic)
target_compile_definitions(elf_mem_image_real_test PRIVATE
  ZARNET_VERSIONED_OBJECT="$<TARGET_FILE:zarnet_versioned_object>"
  ZARNET_VERSIONED_OBJECT_RO_DYNAMIC="${_readonly_object}")

zarnet_add_test(elf_mem_image_check_test SOURCES elf_mem_image_check_test.cc)
