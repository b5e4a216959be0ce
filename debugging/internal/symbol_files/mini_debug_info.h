// MiniDebugInfo: the xz-compressed ELF image in an object's .gnu_debugdata,
// whose .symtab holds the function symbols that .dynsym lacks. Decompressed
// in one call into a buffer whose size the stream's index gives, checked
// against the read's budget before any work, with the decoder's own memory
// bounded by what is left of it (liblzma's memlimit): a stream that claims
// too much, or holds more than it claims, is refused. Internal to the
// library: not installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_MINI_DEBUG_INFO_H_
#define ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_MINI_DEBUG_INFO_H_

#include <cstdint>

#include "debugging/internal/symbol_files/file_bytes.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_files {

// The decompressed bytes of the .xz data `in` in `*out`, charged to
// `budget`; false for data that is no .xz, is corrupt, or does not fit the
// budget. Built only with liblzma (ZARNET_MINIDEBUGINFO).
bool DecompressXz(const ByteWindow& in, ByteBudget* budget, ByteWindow* out);

}  // namespace symbol_files
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_MINI_DEBUG_INFO_H_
