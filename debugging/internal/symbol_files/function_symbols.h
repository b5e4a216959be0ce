// The function symbols of a loaded object, read from the files it came from:
// a separate debug file (by build-id or .gnu_debuglink), the object's own
// .symtab, or its MiniDebugInfo (.gnu_debugdata, an xz-compressed ELF image
// that holds a .symtab). A file is used only when it is the same build as
// what is loaded.
//
// Made at Refresh() time, never in a signal handler: the read opens files,
// allocates and decompresses. Any thread; calls share no state. Every byte
// of a file is read through one bounded reader (file_bytes.h) by the
// library's reading rules (elf/), so no file content makes it fault, report
// a fatal error, or take more than SourceOptions::max_bytes of memory.
// Internal to the library: not installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_FUNCTION_SYMBOLS_H_
#define ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_FUNCTION_SYMBOLS_H_

#include <cstddef>
#include <cstdint>

#include "debugging/internal/loaded_objects.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_files {

// One defined STT_FUNC or STT_GNU_IFUNC symbol (st_shndx != SHN_UNDEF), as
// its table gives it.
struct FunctionSymbol {
  uint64_t address;       // st_value: link-time
  uint64_t size;          // st_size
  unsigned char binding;  // ELF64_ST_BIND
  unsigned char type;     // STT_FUNC or STT_GNU_IFUNC
  uint32_t order;         // its index in the table
  const char* name;       // NUL-terminated; valid during the call only
  size_t name_size;       // strlen(name)
};

// Called once per candidate in table order; returning false stops the read
// (the source is then not used).
using FunctionSymbolSink = bool (*)(const FunctionSymbol& symbol,
                                    void* context);

// The file bytes that a loaded segment came from: for the same-build check
// of objects without a build-id. Run-time address (load_bias + p_vaddr),
// p_offset, p_filesz.
struct LoadedSegment {
  uint64_t address;
  uint64_t file_offset;
  uint64_t file_size;
};

struct LoadedBuild {
  // The file the object was loaded from; for the program the real path of
  // /proc/self/exe.
  const char* path;
  const unsigned char* build_id;  // NT_GNU_BUILD_ID bytes as mapped, or null
  int build_id_size;
  const LoadedSegment* segments;  // its PT_LOAD segments
  int num_segments;
};

struct SourceOptions {
  const char* debug_root = "/usr/lib/debug";
  // False also when the library is built without liblzma.
  bool minidebuginfo = true;
  // Memory this read may use: buffers and decompressed bytes.
  uint64_t max_bytes = uint64_t{256} << 20;
};

// True when the library was built with MiniDebugInfo (ZARNET_MINIDEBUGINFO).
bool MiniDebugInfoSupported();

// Reads the function symbols of the most complete same-build source and
// passes each to `sink`. Returns the source used: kDebugFile, kSymbolTable
// or kMiniDebugInfo; kNone when no usable source was found (the caller then
// keeps the in-memory .dynsym), or when the sink stopped the read. Every
// check of a source is made before its first symbol is passed, so a source
// that `sink` has seen is the one returned, unless the sink stopped it.
// Never faults, never a fatal report, on any file content.
//
// Which sources, in order: a debug file at
// <debug_root>/.build-id/xx/rest.debug, then the one that .gnu_debuglink
// names (beside the object, in .debug/ beside it, under
// <debug_root>/<the object's directory>/; used only when its CRC-32
// matches); the first of them that has a symbol table is the debug file. It
// is used when its table holds at least as many records as the object's own
// .symtab (one from objcopy --only-keep-debug of an unstripped build holds
// them all), the own .symtab otherwise; without either, MiniDebugInfo.
SymbolSource ReadFunctionSymbols(const LoadedBuild& build,
                                 const SourceOptions& options,
                                 FunctionSymbolSink sink, void* context);

}  // namespace symbol_files
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_FUNCTION_SYMBOLS_H_
