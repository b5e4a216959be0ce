// One raw-bytes fuzzer input: the bytes are placed at the end of a mapping,
// right before an inaccessible page, and handed to CheckElfMemImage with
// exactly their own range. When the check accepts them, ElfMemImage's Init,
// a full walk and both lookups run over them; any read outside the bytes
// faults on the guard page or is reported by AddressSanitizer (the slack
// below the page is poisoned). When it refuses them, its reason must be one
// line. Any violation aborts the process.
#ifndef ZARNET_FUZZ_ELF_RAW_BYTES_CHECK_H_
#define ZARNET_FUZZ_ELF_RAW_BYTES_CHECK_H_

#include <cstddef>
#include <cstdint>

namespace zarnet {
namespace elf_fuzzing {

// Inputs longer than this are cut.
constexpr size_t kMaxRawBytes = size_t{1} << 20;

void CheckRawElfBytes(const uint8_t* data, size_t size);

}  // namespace elf_fuzzing
}  // namespace zarnet

#endif  // ZARNET_FUZZ_ELF_RAW_BYTES_CHECK_H_
