#include "debugging/internal/elf_mem_image.h"
