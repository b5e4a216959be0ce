// Reads fuzzer bytes as a stream of small decisions. Past the end of the input
// every read yields zero, so any byte string, the empty one included, decodes
// to a complete set of decisions and short inputs stay meaningful.
#ifndef ZARNET_FUZZ_FUZZ_INPUT_H_
#define ZARNET_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarnet {
namespace elf_fuzzing {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }

  uint8_t Byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
  }

  // Little-endian, so that a mutated low byte changes the value a little.
  uint64_t Bits(int bits) {
    uint64_t value = 0;
    for (int shift = 0; shift < bits; shift += 8) {
      value |= uint64_t{Byte()} << shift;
    }
    return bits == 64 ? value : value & ((uint64_t{1} << bits) - 1);
  }

  // A value in [low, high]; the modulo bias does not matter here.
  uint64_t InRange(uint64_t low, uint64_t high) {
    const uint64_t span = high - low;
    if (span == 0) return low;
    const int bits = span < 0x100         ? 8
                     : span < 0x10000     ? 16
                     : span < 0x100000000 ? 32
                                          : 64;
    const uint64_t raw = Bits(bits);
    return span == ~uint64_t{0} ? raw : low + raw % (span + 1);
  }

  bool Bool() { return (Byte() & 1) != 0; }

  // True for about one input byte in `n`.
  bool OneIn(int n) { return Byte() % n == 0; }

  template <typename T, size_t N>
  const T& Pick(const T (&choices)[N]) {
    return choices[InRange(0, N - 1)];
  }

  // A string of up to `max_length` characters from a four-letter alphabet,
  // so that equal names and names that are prefixes of others are common.
  std::string ShortString(size_t max_length) {
    static constexpr char kAlphabet[] = {'a', 'b', '_', '.'};
    std::string s(InRange(0, max_length), '\0');
    for (char& c : s) c = kAlphabet[Byte() % sizeof(kAlphabet)];
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace elf_fuzzing
}  // namespace zarnet

#endif  // ZARNET_FUZZ_FUZZ_INPUT_H_
