/*
 * Turns fuzzer bytes into image parameters, the parameters into an ELF image, and both into the
 * symbol list that a reader must report. DrawImageParams draws the pieces in a fixed order,
 * because later draws depend on earlier ones, and then repairs combinations that would be fatal to
 * a reader. BuildImage lays the image out twice: the draft shows where the tables fall, which
 * decides what to change in the caller's parameters, and the second build is patched with
 * addresses known after it exists. ExpectSymbols therefore needs the parameters as BuildImage left
 * them, together with the very image it returned.
 */
#include "fuzz/elf_image_model.h"

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace zarnet {
namespace elf_fuzzing {

using elf_testing::ElfImage;
using elf_testing::ElfImageBuilder;
using elf_testing::ElfPart;
using elf_testing::ElfPhdrDesc;
using elf_testing::ElfSymbolDesc;

namespace {

// A versym entry is a 15-bit version index plus this top bit, so 0x8003 is index 3 marked hidden.
constexpr Elf64_Versym kHidden = 0x8000;
constexpr Elf64_Versym kVersionIndexMask = 0x7fff;
// Symbols and segments lie within a few hundred bytes of the image so that
// addresses drawn near one symbol often fall inside others too.
constexpr uint64_t kNear = 160;
// Fixed link bases stay at least 2^40 away from any heap address, so that a
// reader can always tell relocated dynamic entries from unrelocated ones.
constexpr uint64_t kLowLinkBaseLimit = uint64_t{1} << 40;
// Adding 24 random bits shifted left by 12 gives at most 0xffffff0ffffff000, so the base stays
// page-aligned and the image's own addresses do not wrap past 2^64.
constexpr uint64_t kHighLinkBase = 0xffffff0000000000;

// The parts that TablesLoaded requires to start inside the loaded extent.
constexpr ElfPart kTableParts[] = {ElfPart::kHash, ElfPart::kDynsym,
                                   ElfPart::kVersym, ElfPart::kVerdef,
                                   ElfPart::kDynstr};
constexpr ElfPart kAnyPart[] = {
    ElfPart::kImage,  ElfPart::kDynamic, ElfPart::kHash,  ElfPart::kDynsym,
    ElfPart::kVersym, ElfPart::kVerdef,  ElfPart::kDynstr};

struct AddressTag {
  Elf64_Sxword tag;
  ElfPart part;
};
// Bit i of a drawn byte selects entry i, so reordering this table changes which image an existing
// corpus input produces. Configure also uses it to tell address tags from tags that hold plain
// numbers.
constexpr AddressTag kAddressTags[] = {
    {DT_HASH, ElfPart::kHash},     {DT_STRTAB, ElfPart::kDynstr},
    {DT_SYMTAB, ElfPart::kDynsym}, {DT_VERSYM, ElfPart::kVersym},
    {DT_VERDEF, ElfPart::kVerdef},
};
// Selected by the bits of a single byte in DrawDynamicEntries, so there is room for eight tags; a
// ninth would never be chosen.
constexpr Elf64_Sxword kRequiredTags[] = {DT_HASH,     DT_STRTAB, DT_SYMTAB,
                                          DT_STRSZ,    DT_VERSYM, DT_VERDEF,
                                          DT_VERDEFNUM};

// Aborts when the model has broken its own rules, so that the failure is not mistaken for a wrong
// answer from the reader under test.
[[noreturn]] void GeneratorBug(const char* what) {
  (void)std::fprintf(stderr, "elf image model: generator bug: %s\n", what);
  std::abort();
}

// True for section indices 1 to 0xfeff unless the symbol is TLS. Drawing, building and predicting
// all rely on this one test, and st_shndx and type must be set before it is called.
bool IsRelocated(const SymbolParams& symbol) {
  return symbol.st_shndx != SHN_UNDEF && symbol.st_shndx < SHN_LORESERVE &&
         symbol.type != STT_TLS;
}

void DrawLinkBase(FuzzInput* input, ImageParams* params) {
  switch (input->InRange(0, 3)) {
    case 0:
      params->link_base = 0;
      break;
    case 1:
      params->link_base = input->InRange(0, kLowLinkBaseLimit - 1);
      break;
    case 2:
      // Above every user address, as kernels once linked the vDSO.
      params->link_base = kHighLinkBase + (input->Bits(24) << 12);
      break;
    // Places the link base at or near the buffer itself, where relocated and unrelocated entries
    // are hardest to tell apart. With delta 0 the relocation is 0 and both forms are equal, so
    // RepairLoadedExtent drops the stored-relocated tags.
    default: {
      static constexpr int64_t kDeltas[] = {0, 16, -16, int64_t{1} << 32,
                                            -(int64_t{1} << 32)};
      params->link_base_from_buffer =
          input->OneIn(2)
              ? input->Pick(kDeltas)
              : static_cast<int64_t>(input->InRange(0, 8192)) - 4096;
      break;
    }
  }
}

// Returns two to eight types with at least one PT_LOAD and one PT_DYNAMIC. DrawProgramHeaders
// relies on that, since it searches for both without checking for failure.
std::vector<Elf64_Word> DrawPhdrTypes(FuzzInput* input) {
  static constexpr Elf64_Word kTypes[] = {
      PT_LOAD,      PT_DYNAMIC,   PT_NULL,         PT_NOTE,
      PT_PHDR,      PT_TLS,       PT_INTERP,       PT_GNU_EH_FRAME,
      PT_GNU_STACK, PT_GNU_RELRO, PT_GNU_PROPERTY, 0x70000001};
  std::vector<Elf64_Word> types(input->InRange(1, 6));
  for (Elf64_Word& type : types) type = input->Pick(kTypes);
  for (const Elf64_Word needed :
       {Elf64_Word{PT_LOAD}, Elf64_Word{PT_DYNAMIC}}) {
    if (std::find(types.begin(), types.end(), needed) == types.end()) {
      // The upper bound is the size, not the last index, so a missing type can also be appended at
      // the end.
      const auto at =
          static_cast<std::ptrdiff_t>(input->InRange(0, types.size()));
      types.insert(types.begin() + at, needed);
    }
  }
  return types;
}

// No value means that the segment runs to the end of the image. A drawn size of 0 to 640 bytes may
// stop short of the tables, which RepairLoadedExtent corrects where needed.
std::optional<Elf64_Xword> DrawMemsz(FuzzInput* input) {
  if (input->OneIn(2)) return std::nullopt;
  return input->InRange(0, 4 * kNear);
}

// The first PT_LOAD fixes the link base and the last PT_DYNAMIC locates the
// dynamic section; every other header points anywhere in or near the image.
void DrawProgramHeaders(FuzzInput* input, ImageParams* params) {
  const std::vector<Elf64_Word> types = DrawPhdrTypes(input);
  const auto first_load = std::find(types.begin(), types.end(), PT_LOAD);
  // A reverse iterator's base() points one past its element, hence the step back to reach the last
  // PT_DYNAMIC itself.
  const auto last_dynamic =
      std::find(types.rbegin(), types.rend(), PT_DYNAMIC).base() - 1;
  for (auto type = types.begin(); type != types.end(); ++type) {
    PhdrParams phdr;
    phdr.p_type = *type;
    if (type == first_load) {
      phdr.at = ElfPart::kImage;
      phdr.p_memsz = DrawMemsz(input);
    } else if (type == last_dynamic) {
      phdr.at = ElfPart::kDynamic;
    } else {
      phdr.at = input->Pick(kAnyPart);
      if (input->OneIn(3)) {
        // The subtraction may wrap on purpose: a draw of 100 gives 100 - 320, which is 220 bytes
        // below the link base once added to it. The first PT_LOAD never gets an offset, as that
        // would move the link base.
        phdr.p_vaddr_offset = input->InRange(0, 4 * kNear) - 2 * kNear;
      }
      phdr.p_memsz = DrawMemsz(input);
    }
    params->phdrs.push_back(phdr);
  }
  // Longer strides keep the records 8-byte aligned, as ELF64 requires.
  params->phentsize = static_cast<Elf64_Half>(
      sizeof(Elf64_Phdr) + (input->OneIn(2) ? 0 : 8 * input->InRange(0, 9)));
}

// Increasing indices from 0, 1 or 2, with gaps; DT_VERDEFNUM near the last.
void DrawVersionDefinitions(FuzzInput* input, ImageParams* params) {
  const size_t count = input->InRange(1, 5);
  auto vd_ndx = static_cast<Elf64_Half>(input->InRange(0, 2));
  for (size_t i = 0; i < count; ++i) {
    VerdefParams verdef;
    verdef.vd_ndx = vd_ndx;
    verdef.names.push_back(input->ShortString(3));
    if (input->Bool()) verdef.names.push_back(input->ShortString(3));
    // Neither 0 nor 3 is a count that a reader accepts. It is drawn before the symbols exist, so
    // RepairReachedDefinitions has to clear it later where a symbol needs the definition.
    if (input->OneIn(6)) {
      verdef.vd_cnt = static_cast<Elf64_Half>(input->Bool() ? 0 : 3);
    }
    params->verdefs.push_back(verdef);
    vd_ndx = static_cast<Elf64_Half>(vd_ndx + input->InRange(1, 3));
  }
  // Lands between two below and three above the last index, and is at least 1. The arithmetic is
  // signed because a lone definition with index 0 can give -2, which would otherwise wrap to a
  // huge count.
  const int64_t verdefnum = int64_t{params->verdefs.back().vd_ndx} +
                            static_cast<int64_t>(input->InRange(0, 5)) - 2;
  params->verdefnum = static_cast<Elf64_Xword>(std::max<int64_t>(1, verdefnum));
}

// The values sit on both sides of the SHN_LORESERVE boundary: 0xfeff is still an ordinary section,
// whose symbols are relocated, while 0xff00 is not. SHN_UNDEF and 1 fill two slots each.
Elf64_Half DrawSectionIndex(FuzzInput* input) {
  static constexpr Elf64_Half kSections[] = {SHN_UNDEF,
                                             SHN_UNDEF,
                                             1,
                                             1,
                                             7,
                                             SHN_LORESERVE - 1,
                                             SHN_LORESERVE,
                                             SHN_ABS,
                                             SHN_COMMON,
                                             SHN_XINDEX,
                                             0xff20};
  return input->Pick(kSections);
}

// Undefined symbols may carry any entry (a needed version's index is above
// DT_VERDEFNUM); a defined symbol's masked index must stay within it.
Elf64_Versym DrawVersym(FuzzInput* input, const ImageParams& params,
                        const SymbolParams& symbol) {
  if (symbol.st_shndx == SHN_UNDEF) {
    return static_cast<Elf64_Versym>(input->Bits(16));
  }
  uint64_t index = 0;
  switch (input->InRange(0, 3)) {
    case 0:
      index = 0;
      break;
    case 1:
      index = 1;
      break;
    case 2:
      index =
          params.verdefs[input->InRange(0, params.verdefs.size() - 1)].vd_ndx;
      break;
    default:
      index = input->InRange(0, params.verdefnum);
      break;
  }
  // Folds the index into 0 to DT_VERDEFNUM, since a definition's own index may lie above that.
  // With verdefnum 3, definition 5 becomes 5 % 4 = 1. Indices stay far below 0x8000, so adding the
  // hidden bit cannot disturb them.
  index %= params.verdefnum + 1;
  const Elf64_Versym hidden = input->Bool() ? kHidden : 0;
  return static_cast<Elf64_Versym>(index | hidden);
}

// Returns an image offset for a relocated symbol, otherwise an absolute value or an offset from
// the run-time base. It records which of the last two it chose in from_base, so the symbol's
// section and type must already be drawn.
uint64_t DrawValue(FuzzInput* input, SymbolParams* symbol) {
  if (IsRelocated(*symbol)) {
    // Above the link base: an image offset of at least 1.
    return input->OneIn(4) ? input->InRange(1, uint64_t{1} << 32)
                           : input->InRange(1, kNear);
  }
  symbol->from_base = input->Bool();
  if (symbol->from_base || input->Bool()) return input->InRange(0, kNear);
  return input->Bits(64);
}

// Mixes empty symbols, sizes of 1 to 80 bytes that overlap neighbours, and arbitrary 64-bit sizes
// whose end may pass the top of the address space.
Elf64_Xword DrawSize(FuzzInput* input) {
  switch (input->InRange(0, 3)) {
    case 0:
      return 0;
    case 3:
      return input->Bits(64);
    default:
      return input->InRange(1, kNear / 2);
  }
}

void DrawSymbols(FuzzInput* input, ImageParams* params) {
  const size_t count = input->InRange(0, 20);
  for (size_t i = 0; i < count; ++i) {
    SymbolParams symbol;
    symbol.name = input->ShortString(3);
    symbol.st_shndx = DrawSectionIndex(input);
    // One byte is st_info: every STT_ and STB_ value, TLS included.
    const uint8_t st_info = input->Byte();
    // The type is the low four bits and the binding the high four: 0x12 is STT_FUNC with
    // STB_GLOBAL. Type and section come before DrawVersym and DrawValue, which read them.
    symbol.type = ELF64_ST_TYPE(st_info);
    symbol.binding = ELF64_ST_BIND(st_info);
    symbol.versym = DrawVersym(input, *params, symbol);
    symbol.value = DrawValue(input, &symbol);
    symbol.st_size = DrawSize(input);
    params->symbols.push_back(symbol);
  }
  // Counts the null symbol too. With five symbols this is 6; a drawn nchain of 3 then exposes the
  // null symbol and the first two, and leaves the rest in the table unreported. It may also be 0.
  const auto all = static_cast<Elf64_Word>(params->symbols.size() + 1);
  params->nchain =
      input->OneIn(8) ? static_cast<Elf64_Word>(input->InRange(0, all)) : all;
}

void DrawDynamicEntries(FuzzInput* input, ImageParams* params) {
  // One bit for each address tag: 0x05 stores DT_HASH and DT_SYMTAB as run-time addresses. The
  // choice is provisional, as RepairLoadedExtent may erase tags from the set.
  const uint8_t relocated = input->Byte();
  for (size_t i = 0; i < std::size(kAddressTags); ++i) {
    if ((relocated >> i) & 1) {
      params->stored_relocated.insert(kAddressTags[i].tag);
    }
  }
  if (input->OneIn(4)) {
    const uint8_t overwritten = input->Byte();
    for (size_t i = 0; i < std::size(kRequiredTags); ++i) {
      if ((overwritten >> i) & 1) {
        params->overwritten_tags.push_back(kRequiredTags[i]);
      }
    }
    params->garbage = input->Bits(64);
  }
  static constexpr Elf64_Sxword kIgnoredTags[] = {
      DT_NEEDED, DT_SONAME,  DT_GNU_HASH,   DT_FLAGS,
      DT_DEBUG,  DT_VERNEED, DT_VERNEEDNUM, DT_SYMENT};
  const size_t ignored = input->InRange(0, 3);
  for (size_t i = 0; i < ignored; ++i) {
    params->ignored_entries.push_back(
        {input->Pick(kIgnoredTags), {input->Bits(32)}});
  }
}

// A definition with a wrong vd_cnt is fatal once a defined symbol reaches
// it, so the wrong count stays only on definitions that none reaches.
void RepairReachedDefinitions(ImageParams* params) {
  // Table index i is symbols[i - 1], because index 0 is the null symbol. Symbols at or past nchain
  // are not visited, so a definition that they alone name keeps its wrong count.
  for (Elf64_Word i = 1; i < params->nchain; ++i) {
    const SymbolParams& symbol = params->symbols[i - 1];
    if (symbol.st_shndx == SHN_UNDEF) continue;
    const Elf64_Versym index = symbol.versym & kVersionIndexMask;
    for (VerdefParams& verdef : params->verdefs) {
      if (verdef.vd_ndx == index) verdef.vd_cnt.reset();
    }
  }
}

// Leaves p_vaddr_offset out: it is relative to a link base that may depend on the buffer's
// address, so PatchAddresses writes it into the finished image.
std::vector<ElfPhdrDesc> PhdrDescs(const ImageParams& params) {
  std::vector<ElfPhdrDesc> descs;
  for (const PhdrParams& phdr : params.phdrs) {
    ElfPhdrDesc desc(phdr.p_type, phdr.at);
    desc.p_memsz = phdr.p_memsz;
    descs.push_back(desc);
  }
  return descs;
}

ElfSymbolDesc SymbolDesc(const SymbolParams& symbol) {
  ElfSymbolDesc desc(symbol.name, symbol.value, symbol.st_size, symbol.type,
                     symbol.binding, symbol.versym);
  desc.st_shndx = symbol.st_shndx;
  // Values relative to the run-time base are written after the build.
  desc.absolute = !IsRelocated(symbol);
  // A placeholder until PatchAddresses stores the buffer's address plus the offset.
  if (symbol.from_base) desc.value = 0;
  return desc;
}

// `strsz`: the string table's size, known after a first build.
ElfImageBuilder Configure(const ImageParams& params, Elf64_Xword strsz) {
  ElfImageBuilder builder;
  if (params.link_base_from_buffer) {
    builder.SetLinkBaseFromBuffer(*params.link_base_from_buffer);
  } else {
    builder.SetLinkBase(params.link_base);
  }
  builder.SetPhentsize(params.phentsize);
  builder.SetProgramHeaders(PhdrDescs(params));
  for (const VerdefParams& verdef : params.verdefs) {
    builder.AddVersionDefinition(verdef.vd_ndx, verdef.names).vd_cnt =
        verdef.vd_cnt;
  }
  builder.SetVerdefNum(params.verdefnum);
  for (const SymbolParams& symbol : params.symbols) {
    builder.AddSymbol(SymbolDesc(symbol));
  }
  builder.SetSymbolCount(params.nchain);
  builder.StoreRelocated(params.stored_relocated);
  // A tag that occurs twice: the reader keeps the later, correct value.
  for (const Elf64_Sxword tag : params.overwritten_tags) {
    // Spoils the standard entry first, then appends a good one with the same tag below, so a
    // reader that kept the first occurrence would use the garbage value.
    builder.OverrideDynamic(tag, params.garbage);
    const auto* address =
        std::find_if(std::begin(kAddressTags), std::end(kAddressTags),
                     [tag](const AddressTag& a) { return a.tag == tag; });
    if (address != std::end(kAddressTags)) {
      builder.AddDynamicAddress(tag, address->part);
    } else {
      // Two required tags are not addresses, DT_STRSZ and DT_VERDEFNUM. The draft build passes a
      // strsz of 0 here, which is harmless because only its layout is used.
      builder.AddDynamic(tag, tag == DT_STRSZ ? strsz : params.verdefnum);
    }
  }
  for (const Elf64_Dyn& entry : params.ignored_entries) {
    builder.AddDynamic(entry.d_tag, entry.d_un.d_val);
  }
  return builder;
}

// The loaded extent's size as a reader sees it: from the link base to the
// highest PT_LOAD end, in wrapping 64-bit arithmetic.
uint64_t LoadedExtentSize(const ImageParams& params, const ElfImage& image) {
  const uint64_t link_base = image.link_base();
  uint64_t load_end = 0;
  for (const PhdrParams& phdr : params.phdrs) {
    if (phdr.p_type != PT_LOAD) continue;
    const uint64_t offset = image.layout().OffsetOf(phdr.at);
    const uint64_t p_vaddr = link_base + phdr.p_vaddr_offset.value_or(offset);
    const uint64_t p_memsz = phdr.p_memsz.value_or(image.size() - offset);
    // Ends are compared after wrapping. With link base 0, a later segment 220 bytes below it and
    // 100 bytes long ends at 2^64 - 120, so the extent covers nearly the whole address space and
    // no stored-relocated entry near the image's start stays distinct.
    load_end = std::max(load_end, p_vaddr + p_memsz);
  }
  // Yields 0 instead of a wrapped difference when no segment ends above the link base;
  // TablesLoaded then fails for every table.
  return load_end > link_base ? load_end - link_base : 0;
}

bool TablesLoaded(const ImageParams& params, const ElfImage& image) {
  const uint64_t extent = LoadedExtentSize(params, image);
  return std::all_of(
      std::begin(kTableParts), std::end(kTableParts),
      [&](ElfPart part) { return image.layout().OffsetOf(part) < extent; });
}

// A stored-relocated entry is told apart only when relocating it once more
// leaves the loaded extent.
bool RelocatedEntryIsDistinct(const ImageParams& params, const ElfImage& image,
                              ElfPart part) {
  // The relocation wraps when the link base is above the buffer. If it is 16 bytes above, a table
  // at offset 0x200 gives 0x1f0, which is inside an extent of 0x400 and hence ambiguous. If it is
  // 0x1000 above, the result wraps to a huge number and the entry is distinct.
  const uint64_t relocation =
      reinterpret_cast<uintptr_t>(image.base()) - image.link_base();
  const uint64_t twice = image.layout().OffsetOf(part) + relocation;
  return twice >= LoadedExtentSize(params, image);
}

// Tables lie inside the loaded segments, and a loader's rebased entries are
// recognisable; parameters that break either are changed, not rejected.
void RepairLoadedExtent(const ElfImage& image, ImageParams* params) {
  // This must come before the tag loop below, because a larger extent can make an entry ambiguous
  // that was distinct before. Resetting the first PT_LOAD is enough: it starts at the image's
  // first byte, so by default it covers every table.
  if (!TablesLoaded(*params, image)) {
    for (PhdrParams& phdr : params->phdrs) {
      if (phdr.p_type == PT_LOAD) {
        phdr.p_memsz.reset();
        break;
      }
    }
  }
  for (const AddressTag& address : kAddressTags) {
    if (!RelocatedEntryIsDistinct(*params, image, address.part)) {
      params->stored_relocated.erase(address.tag);
    }
  }
}

// Copies eight bytes in host order, whatever the alignment of the target. The caller must pass the
// offset of a 64-bit field within the image.
void PatchWord(ElfImage* image, size_t offset, uint64_t value) {
  std::memcpy(image->mutable_bytes() + offset, &value, sizeof(value));
}

// Fields that depend on the buffer's or the link base's final address.
void PatchAddresses(const ImageParams& params, ElfImage* image) {
  const auto base =
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(image->base()));
  for (size_t i = 0; i < params.symbols.size(); ++i) {
    if (!params.symbols[i].from_base) continue;
    // Symbol i of the parameters is entry i + 1 of the table, after the null symbol.
    PatchWord(image,
              image->layout().dynsym + (i + 1) * sizeof(Elf64_Sym) +
                  offsetof(Elf64_Sym, st_value),
              base + params.symbols[i].value);
  }
  for (size_t i = 0; i < params.phdrs.size(); ++i) {
    if (!params.phdrs[i].p_vaddr_offset) continue;
    // Steps by phentsize, not sizeof(Elf64_Phdr), since the records may be padded. The sum may
    // wrap to give an address below the link base.
    PatchWord(image,
              image->layout().phdrs + i * params.phentsize +
                  offsetof(Elf64_Phdr, p_vaddr),
              image->link_base() + *params.phdrs[i].p_vaddr_offset);
  }
}

}  // namespace

ImageParams DrawImageParams(FuzzInput* input) {
  ImageParams params;
  DrawLinkBase(input, &params);
  DrawProgramHeaders(input, &params);
  DrawVersionDefinitions(input, &params);
  DrawSymbols(input, &params);
  DrawDynamicEntries(input, &params);
  // Needs the final symbols, definitions and nchain, so it follows all the draws that set them.
  RepairReachedDefinitions(&params);
  return params;
}

ElfImage BuildImage(ImageParams* params) {
  // The layout depends on neither the extent nor the stored values, so a
  // first build tells which parameters to repair.
  const ElfImage draft = Configure(*params, 0).Build();
  RepairLoadedExtent(draft, params);
  // Built from the repaired parameters and the draft's real string table size, which a repeated
  // DT_STRSZ entry must hold.
  ElfImage image = Configure(*params, draft.layout().strsz).Build();
  PatchAddresses(*params, &image);
  // The final buffer may lie at another address than the draft's, so the relocation can differ;
  // both conditions are tested again on the image that is actually returned.
  if (!TablesLoaded(*params, image)) GeneratorBug("a table is not loaded");
  for (const AddressTag& address : kAddressTags) {
    if (params->stored_relocated.count(address.tag) != 0 &&
        !RelocatedEntryIsDistinct(*params, image, address.part)) {
      GeneratorBug("a stored-relocated entry is ambiguous");
    }
  }
  return image;
}

std::vector<ExpectedSymbol> ExpectSymbols(const ImageParams& params,
                                          const ElfImage& image) {
  const auto base =
      static_cast<uint64_t>(reinterpret_cast<uintptr_t>(image.base()));
  // Symbol 0, the builder's null symbol.
  std::vector<ExpectedSymbol> expected(1);
  for (Elf64_Word i = 1; i < params.nchain; ++i) {
    const SymbolParams& symbol = params.symbols[i - 1];
    ExpectedSymbol e;
    e.name = symbol.name;
    if (symbol.st_shndx != SHN_UNDEF) {
      // The hidden bit does not affect the name. With definitions 2 and 5, entry 0x8003 means
      // index 3, which matches neither, so the version stays empty. A match reports the first
      // auxiliary name and ignores a second.
      const Elf64_Versym index = symbol.versym & kVersionIndexMask;
      for (const VerdefParams& verdef : params.verdefs) {
        if (verdef.vd_ndx == index) e.version = verdef.names.front();
      }
    }
    // A relocated symbol's st_value is link base + value, and relocation adds base - link base, so
    // the link base cancels out and base + value remains.
    e.address = IsRelocated(symbol) || symbol.from_base ? base + symbol.value
                                                        : symbol.value;
    e.st_size = symbol.st_size;
    e.st_shndx = symbol.st_shndx;
    e.type = symbol.type;
    e.binding = symbol.binding;
    expected.push_back(e);
  }
  // Matters when nchain is 0: it removes the null symbol added above. For larger counts the list
  // already has nchain entries.
  expected.resize(params.nchain);
  return expected;
}

}  // namespace elf_fuzzing
}  // namespace zarnet
