// libFuzzer entry point: every input is an image's raw bytes, checked by the
// library before the view reads them (see elf_raw_bytes_check.h).
#include <cstddef>
#include <cstdint>

#include "fuzz/elf_raw_bytes_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarnet::elf_fuzzing::CheckRawElfBytes(data, size);
  return 0;
}
