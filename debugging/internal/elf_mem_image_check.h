// A bounded check of an ELF image in memory that ElfMemImage would otherwise
// trust: given the image's base and the address ranges that may be read, it
// decides, reading nothing outside those ranges, whether every read that
// ElfMemImage::Init, a full walk with begin()/end(), LookupSymbol and
// LookupSymbolByAddress make over that image lies inside them and meets no
// fatal check; and when not, it says why in one line.
//
// It finds the tables with the very code that Init uses, so the two cannot
// disagree about which table is read. It is stricter than the view where a
// well-formed object is never affected: tables must be aligned for their
// records; the whole version definition chain, with each record's first
// auxiliary entry and name, must lie in the ranges and hold at most
// DT_VERDEFNUM records; every string must end with a NUL inside DT_STRSZ;
// the symbol count must fit an int. Its work is bounded: an image whose walk
// would take more than kMaxVersionChainSteps steps along the version chain
// (symbols times the depth of their definitions) is refused as too costly,
// since the view's walk would pay the same.
//
// No heap, no lock, no system call: async-signal-safe, so that a crash
// handler may check memory it does not trust before viewing it. The ranges
// must stay readable during the call, and the image unchanged between the
// check and its use.
#ifndef ZARNET_DEBUGGING_INTERNAL_ELF_MEM_IMAGE_CHECK_H_
#define ZARNET_DEBUGGING_INTERNAL_ELF_MEM_IMAGE_CHECK_H_

#include <cstddef>

#include "debugging/internal/elf_image_check.h"
#include "debugging/internal/export.h"
#include "debugging/internal/readable_range.h"

namespace zarnet {
namespace debugging_internal {

// Checks the image at `base` against `ranges`, which are sorted by start
// and do not overlap (touching ranges are fine). Unsorted or overlapping
// ranges make the result kUnsafe.
ZARNET_DEBUGGING_EXPORT ElfMemImageCheck CheckElfMemImage(
    const void* base, const ReadableRange* ranges, size_t num_ranges);

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_ELF_MEM_IMAGE_CHECK_H_
