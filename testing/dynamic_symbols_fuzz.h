// A raw-bytes hook for fuzzing DynamicSymbols: the bytes are copied to a
// buffer of exactly their size, CheckDynamicSymbols judges them with that
// buffer as the only readable range, and only an image it finds present is
// viewed: walked, and looked up by every name and by every address, so
// that any read outside the buffer (a sanitizer report) or fatal check
// means the check let through what the view cannot read. A fuzzer calls it
// from LLVMFuzzerTestOneInput; the tests call it over broken copies.
#ifndef ZARNET_TESTING_DYNAMIC_SYMBOLS_FUZZ_H_
#define ZARNET_TESTING_DYNAMIC_SYMBOLS_FUZZ_H_

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "debugging/internal/dynamic_symbols.h"

namespace zarnet {
namespace elf_testing {

// The check's verdict on the bytes; the view is exercised when present.
inline debugging_internal::ElfImageCheck::Verdict RunDynamicSymbolsOnBytes(
    const uint8_t* data, size_t size) {
  using debugging_internal::DynamicSymbol;
  using debugging_internal::DynamicSymbols;
  using Verdict = debugging_internal::ElfImageCheck::Verdict;
  // operator new aligns for any record; the size is exact, so a sanitizer
  // sees a read one byte past the end.
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(bytes.get(), data, size);
  const debugging_internal::ReadableRange range = {bytes.get(), size};
  const auto check =
      debugging_internal::CheckDynamicSymbols(bytes.get(), &range, 1);
  if (check.verdict != Verdict::kPresent) return check.verdict;
  const DynamicSymbols view(bytes.get());
  for (const DynamicSymbol& symbol : view) {
    DynamicSymbol found{};
    (void)view.LookupSymbol(symbol.name, nullptr,
                            ELF64_ST_TYPE(symbol.symbol->st_info), &found);
    (void)view.LookupSymbol(symbol.name, symbol.version,
                            ELF64_ST_TYPE(symbol.symbol->st_info), &found);
    (void)view.LookupSymbolByAddress(symbol.address, &found);
  }
  return check.verdict;
}

}  // namespace elf_testing
}  // namespace zarnet

#endif  // ZARNET_TESTING_DYNAMIC_SYMBOLS_FUZZ_H_
