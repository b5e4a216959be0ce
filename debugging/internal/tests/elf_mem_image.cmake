# Tests of the in-memory ELF image: synthetic images from the builder, and
# real images (the process's vDSO, a shared object built here) checked
# against libelf.
zarnet_add_test(elf_mem_image_test SOURCES elf_mem_image_test.cc)
