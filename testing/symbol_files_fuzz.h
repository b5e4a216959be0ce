// A raw-bytes hook for fuzzing the symbol-file reader: the bytes are a
// file's. Read twice: through its pieces over an exact-size copy in memory
// (the ELF headers, the build-id notes, .gnu_debuglink, the .symtab, and the
// image inside .gnu_debugdata), so that a sanitizer sees any read past the
// end; and whole by ReadFunctionSymbols from a memfd, as the loaded build
// that the bytes name (a fixed build-id the input may hold) or whose first
// page is mapped at the copy (no build-id). Every name passed on must be a
// terminated string inside the bytes read. A fuzzer calls it from
// LLVMFuzzerTestOneInput; the tests replay the seeds through it.
#ifndef ZARNET_TESTING_SYMBOL_FILES_FUZZ_H_
#define ZARNET_TESTING_SYMBOL_FILES_FUZZ_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "debugging/internal/symbol_files/elf_file.h"
#include "debugging/internal/symbol_files/file_bytes.h"
#include "debugging/internal/symbol_files/function_symbols.h"
#if ZARNET_MINIDEBUGINFO
#include "debugging/internal/symbol_files/mini_debug_info.h"
#endif

namespace zarnet {
namespace elf_testing {

// The build-id that a fuzz input may carry to be taken for the loaded one.
inline constexpr unsigned char kFuzzBuildId[] = "zarnet-fuzz-build-id";

// Ends the process on a name that is not what the sink's contract says.
inline bool CheckFuzzSymbol(
    const debugging_internal::symbol_files::FunctionSymbol& symbol, void*) {
  if (symbol.name == nullptr || std::strlen(symbol.name) != symbol.name_size ||
      (symbol.type != STT_FUNC && symbol.type != STT_GNU_IFUNC)) {
    std::abort();
  }
  return true;
}

// The pieces over bytes in memory; `depth` bounds the images inside
// .gnu_debugdata followed.
inline void RunSymbolFilePieces(const unsigned char* data, size_t size,
                                int depth) {
  namespace sf = debugging_internal::symbol_files;
  sf::ByteBudget budget(uint64_t{64} << 20);
  sf::FileBytes bytes;
  bytes.Hold(data, size);
  sf::ElfFile file;
  if (!file.Open(&bytes, &budget)) return;
  (void)file.HasBuildId(kFuzzBuildId, sizeof(kFuzzBuildId) - 1, &budget);
  sf::Debuglink link;
  if (file.FindDebuglink(&budget, &link) &&
      std::strlen(link.name) >= sf::Debuglink::kMaxName) {
    std::abort();
  }
  sf::SymbolTable table;
  if (file.FindSymbolTable(&table)) {
    (void)sf::ReadFunctionTable(file, table, &budget, CheckFuzzSymbol, nullptr);
  }
#if ZARNET_MINIDEBUGINFO
  Elf64_Shdr shdr;
  sf::ByteWindow compressed;
  sf::ByteWindow image;
  if (depth > 0 && file.FindNamed(".gnu_debugdata", &shdr) &&
      bytes.Fetch(shdr.sh_offset, shdr.sh_size, &budget, &compressed) &&
      sf::DecompressXz(compressed, &budget, &image)) {
    // An exact-size copy, as for the outer bytes.
    std::unique_ptr<unsigned char[]> copy(
        new unsigned char[image.size() == 0 ? 1 : image.size()]);
    std::memcpy(copy.get(), image.data(), image.size());
    RunSymbolFilePieces(copy.get(), image.size(), depth - 1);
  }
#else
  (void)depth;
#endif
}

// The whole reader over the bytes as a file; the source it found for the
// build that kFuzzBuildId names.
inline debugging_internal::SymbolSource RunReadFunctionSymbols(
    const unsigned char* data, size_t size) {
  namespace sf = debugging_internal::symbol_files;
  debugging_internal::SymbolSource source =
      debugging_internal::SymbolSource::kNone;
  const int fd = memfd_create("zarnet-symbol-file", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size == 0 || write(fd, data, size) == static_cast<ssize_t>(size)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    sf::SourceOptions options;
    options.debug_root = "/nonexistent-zarnet-debug-root";
    options.max_bytes = uint64_t{64} << 20;
    const sf::LoadedBuild by_id = {path.c_str(), kFuzzBuildId,
                                   sizeof(kFuzzBuildId) - 1, nullptr, 0};
    source = sf::ReadFunctionSymbols(by_id, options, CheckFuzzSymbol, nullptr);
    const sf::LoadedSegment first_page = {reinterpret_cast<uintptr_t>(data), 0,
                                          size < 4096 ? size : 4096};
    const sf::LoadedBuild by_bytes = {path.c_str(), nullptr, 0, &first_page, 1};
    (void)sf::ReadFunctionSymbols(by_bytes, options, CheckFuzzSymbol, nullptr);
  }
  close(fd);
  return source;
}

inline debugging_internal::SymbolSource RunSymbolFilesOnBytes(
    const uint8_t* data, size_t size) {
  // operator new aligns for any record; the size is exact, so a sanitizer
  // sees a read one byte past the end.
  std::unique_ptr<unsigned char[]> bytes(
      new unsigned char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(bytes.get(), data, size);
  RunSymbolFilePieces(bytes.get(), size, 2);
  return RunReadFunctionSymbols(bytes.get(), size);
}

}  // namespace elf_testing
}  // namespace zarnet

#endif  // ZARNET_TESTING_SYMBOL_FILES_FUZZ_H_
