// libFuzzer entry point: every input is the bytes of a file that the
// symbol-file reader reads as a loaded object's own, or as a debug file.
#include <cstddef>
#include <cstdint>

#include "testing/symbol_files_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarnet::elf_testing::RunSymbolFilesOnBytes(data, size);
  return 0;
}
