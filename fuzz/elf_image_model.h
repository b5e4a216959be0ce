// The parameters of a well-formed ELF image drawn from fuzzer bytes, the
// image that the test builder lays out from them, and what a reader of that
// image must report: each symbol's name, version name and run-time address.
//
// The parameters are constrained so that the image is never one that a
// reader must reject as fatal: a defined symbol's version index is at most
// DT_VERDEFNUM, a version definition that a defined symbol reaches has one or
// two auxiliary entries, and a relocated symbol lies above the link base.
// The images that break these rules are testing/elf_fatal_images.h.
#ifndef ZARNET_FUZZ_ELF_IMAGE_MODEL_H_
#define ZARNET_FUZZ_ELF_IMAGE_MODEL_H_

#include <elf.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "testing/elf_image_builder.h"

namespace zarnet {
namespace elf_fuzzing {

struct SymbolParams {
  std::string name;
  Elf64_Half st_shndx = SHN_UNDEF;
  unsigned char type = STT_NOTYPE;
  unsigned char binding = STB_LOCAL;
  Elf64_Versym versym = 0;
  Elf64_Xword st_size = 0;
  // A relocated symbol: its image offset, st_value = link base + value.
  // Any other: st_value itself, or, with `from_base`, its offset from the
  // image's run-time base (so that it can overlap relocated symbols).
  uint64_t value = 0;
  bool from_base = false;
};

struct VerdefParams {
  Elf64_Half vd_ndx = 1;
  std::vector<std::string> names;  // One or two auxiliary entries.
  // A wrong vd_cnt, kept only on definitions that no defined symbol reaches.
  std::optional<Elf64_Half> vd_cnt;
};

struct PhdrParams {
  Elf64_Word p_type = PT_NULL;
  elf_testing::ElfPart at = elf_testing::ElfPart::kImage;
  // p_vaddr - link base, wrapping; default: the image offset of `at`.
  std::optional<uint64_t> p_vaddr_offset;
  std::optional<Elf64_Xword> p_memsz;  // Default: from `at` to the end.
};

struct ImageParams {
  // Either a fixed link base or one at the buffer's address plus a delta.
  Elf64_Addr link_base = 0;
  std::optional<int64_t> link_base_from_buffer;
  Elf64_Half phentsize = sizeof(Elf64_Phdr);
  std::vector<PhdrParams> phdrs;
  std::vector<SymbolParams> symbols;  // Symbol 0 is the builder's null one.
  std::vector<VerdefParams> verdefs;  // In chain order, vd_ndx increasing.
  Elf64_Xword verdefnum = 1;
  Elf64_Word nchain = 1;  // At most symbols.size() + 1.
  // Address entries stored as run-time addresses, as a loader leaves them.
  std::set<Elf64_Sxword> stored_relocated;
  // Tags whose standard entry holds `garbage`, overwritten by a later one.
  std::vector<Elf64_Sxword> overwritten_tags;
  uint64_t garbage = 0;
  // Entries with other tags, which a reader ignores.
  std::vector<Elf64_Dyn> ignored_entries;
};

// Draws the image's parameters from the front of `input`.
ImageParams DrawImageParams(FuzzInput* input);

// Lays out the image; stored-relocated entries that a reader could not tell
// from unrelocated ones are dropped from `params` first.
elf_testing::ElfImage BuildImage(ImageParams* params);

struct ExpectedSymbol {
  std::string name;
  std::string version;
  uint64_t address = 0;
  Elf64_Xword st_size = 0;
  Elf64_Half st_shndx = SHN_UNDEF;
  unsigned char type = STT_NOTYPE;
  unsigned char binding = STB_LOCAL;
};

// What a reader of `image` must report for each symbol index below nchain.
std::vector<ExpectedSymbol> ExpectSymbols(const ImageParams& params,
                                          const elf_testing::ElfImage& image);

}  // namespace elf_fuzzing
}  // namespace zarnet

#endif  // ZARNET_FUZZ_ELF_IMAGE_MODEL_H_
