// libFuzzer entry point: every input describes a well-formed ELF image and a
// series of queries, checked against the image model.
#include <cstddef>
#include <cstdint>

#include "fuzz/model_input_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarnet::elf_fuzzing::CheckModelInput(data, size);
  return 0;
}
