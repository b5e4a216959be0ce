// The CRC-32 that .gnu_debuglink records of its debug file: the reflected
// CRC with polynomial 0xEDB88320, started at all ones and inverted at the
// end (so that the CRC of nothing is 0), as the gABI's GNU extensions use
// it. Update() takes the running value of earlier bytes, 0 at the start.
// Internal to the library: not installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_CRC32_H_
#define ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_CRC32_H_

#include <cstddef>
#include <cstdint>

namespace zarnet {
namespace debugging_internal {
namespace symbol_files {

constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;

// The remainder of each byte value, least significant bit first.
struct Crc32Table {
  uint32_t entries[256];
};

constexpr Crc32Table MakeCrc32Table() {
  Crc32Table table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t remainder = byte;
    for (int bit = 0; bit < 8; ++bit) {
      remainder = (remainder & 1) != 0 ? (remainder >> 1) ^ kCrc32Polynomial
                                       : remainder >> 1;
    }
    table.entries[byte] = remainder;
  }
  return table;
}

inline constexpr Crc32Table kCrc32Table = MakeCrc32Table();

inline uint32_t Crc32Update(uint32_t crc, const unsigned char* bytes,
                            size_t size) {
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc = kCrc32Table.entries[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
  }
  return ~crc;
}

}  // namespace symbol_files
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_CRC32_H_
