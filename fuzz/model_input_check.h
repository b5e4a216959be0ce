// One fuzzer input: builds the well-formed ELF image that the input's bytes
// describe, walks it with ElfMemImage, runs LookupSymbol and
// LookupSymbolByAddress for queries drawn from the rest of the input, and
// compares every answer with the image model. Any mismatch is reported on
// standard error and aborts the process.
#ifndef ZARNET_FUZZ_MODEL_INPUT_CHECK_H_
#define ZARNET_FUZZ_MODEL_INPUT_CHECK_H_

#include <cstddef>
#include <cstdint>

namespace zarnet {
namespace elf_fuzzing {

void CheckModelInput(const uint8_t* data, size_t size);

}  // namespace elf_fuzzing
}  // namespace zarnet

#endif  // ZARNET_FUZZ_MODEL_INPUT_CHECK_H_
