# Started by exec from the tests to see which descriptors a program inherits.
add_executable(fd_open_helper fd_open_helper.cc)
zarnet_set_warnings(fd_open_helper)

zarnet_add_test(address_is_readable_test
  SOURCES address_is_readable_test.cc)
add_dependencies(address_is_readable_test fd_open_helper)
target_compile_definitions(address_is_readable_test PRIVATE
  ZARNET_FD_OPEN_HELPER="$<TARGET_FILE:fd_open_helper>")

# Hostile processes and environments, each case in a child of its own.
find_package(Threads REQUIRED)
zarnet_add_test(address_is_readable_hostile_test
  SOURCES address_is_readable_hostile_test.cc
  LIBS Threads::Threads)
add_dependencies(address_is_readable_hostile_test fd_open_helper)
target_compile_definitions(address_is_readable_hostile_test PRIVATE
  ZARNET_FD_OPEN_HELPER="$<TARGET_FILE:fd_open_helper>")
