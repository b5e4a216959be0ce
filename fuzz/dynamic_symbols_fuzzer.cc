// libFuzzer entry point: every input is an object's raw bytes, which
// CheckDynamicSymbols must vouch for before DynamicSymbols reads them.
#include <cstddef>
#include <cstdint>

#include "testing/dynamic_symbols_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zarnet::elf_testing::RunDynamicSymbolsOnBytes(data, size);
  return 0;
}
