add_executable(elf_mem_image_benchmark elf_mem_image_benchmark.cc)
target_link_libraries(elf_mem_image_benchmark PRIVATE
  benchmark::benchmark zarnet::debugging_internal ${CMAKE_DL_LIBS})
# The image builder lives with the test helpers.
target_include_directories(elf_mem_image_benchmark PRIVATE
  ${PROJECT_SOURCE_DIR})
zarnet_set_warnings(elf_mem_image_benchmark)
