// Finding a NUL in a string a word at a time. Private to the library.
#ifndef ZARNET_DEBUGGING_INTERNAL_BASE_ZERO_BYTES_H_
#define ZARNET_DEBUGGING_INTERNAL_BASE_ZERO_BYTES_H_

#include <cstdint>

namespace zarnet {
namespace debugging_internal {

// Marks (0x80) the zero bytes of `word` (little-endian). The lowest mark is
// exact, since the borrow that marks a zero byte reaches only the bytes
// above it; marks above it may be false.
constexpr uint64_t ZeroByteMarks(uint64_t word) {
  return (word - 0x0101010101010101) & ~word & 0x8080808080808080;
}

// The index of the lowest zero byte that `marks` holds.
constexpr uint64_t FirstMarkedByte(uint64_t marks) {
  return static_cast<uint64_t>(__builtin_ctzll(marks)) / 8;
}

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_BASE_ZERO_BYTES_H_
