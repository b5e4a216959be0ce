/*
 * Decides whether an ELF image in memory can be given to the ElfMemImage view, by making the
 * view's walk first with every range checked. CheckImage runs one Checker, whose steps go from the
 * ELF header through program headers, dynamic section, tables and version chain to the symbols.
 * Each step leaves members that later ones depend on, such as the link base, the symbol count and
 * the string table's offset, so their order is fixed. An image lacking something the view needs is
 * absent; one whose contents lead out of range or would stop the view is invalid.
 */
#include "tools/vdsoinfo/image_check.h"

#include <elf.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/vdsoinfo/format.h"

namespace zarnet {
namespace vdsoinfo {
namespace {

// For an image that is merely not of the kind the view handles, as opposed to one with broken
// contents, which goes through Invalid.
ImageVerdict Absent(std::string reason) {
  return {ImageVerdict::Kind::kAbsent, std::move(reason)};
}
ImageVerdict Invalid(std::string reason) {
  return {ImageVerdict::Kind::kInvalid, std::move(reason)};
}

// The dynamic entries that the view keeps; a later duplicate overwrites an
// earlier one, as in the view.
struct Dynamic {
  // Addresses need separate flags because 0 can be a real link-time address. strsz and verdefnum
  // need none: CheckTables treats zero as missing.
  bool has_hash = false, has_strtab = false, has_symtab = false;
  bool has_versym = false, has_verdef = false;
  Elf64_Addr hash = 0, strtab = 0, symtab = 0, versym = 0, verdef = 0;
  uint64_t strsz = 0;
  uint64_t verdefnum = 0;
};

// Version indices are 15 bits wide, so no usable chain is longer.
constexpr uint64_t kMaxDefinitions = 0x8000;

// One record of the version definition chain, as the view's walk sees it.
struct Definition {
  Elf64_Half vd_ndx;
  Elf64_Half vd_cnt;
};

// Good for one run: members such as chain_ and link_base_ are never reset. It keeps a reference to
// the window, which must outlive it.
class Checker {
 public:
  explicit Checker(const ImageWindow& window) : window_(window) {}

  ImageVerdict Run();

 private:
  // Copies `size` bytes at image offset `offset` when they are readable.
  bool Read(uint64_t offset, void* out, size_t size) const {
    // On failure `out` is left untouched. The copy also means that an offset need not be aligned
    // for the type being read.
    if (!window_.IsReadable(offset, size)) return false;
    std::memcpy(out, window_.base() + offset, size);
    return true;
  }
  // The image offset of link-time address `vaddr`, when `size` bytes there
  // are readable.
  bool Locate(Elf64_Addr vaddr, uint64_t size, uint64_t* offset) const {
    // Tested before subtracting, since the unsigned difference would wrap. With link base 0x1000,
    // address 0x1400 gives offset 0x400, while 0x800 is refused.
    if (vaddr < link_base_) return false;
    *offset = vaddr - link_base_;
    // The offset is already stored here, even when the answer is false; CheckSymbols relies on
    // that.
    return window_.IsReadable(*offset, size);
  }

  ImageVerdict CheckHeader();
  ImageVerdict CheckProgramHeaders();
  ImageVerdict ReadDynamic();
  ImageVerdict CheckTables();
  ImageVerdict CheckVerdefChain();
  ImageVerdict CheckSymbols();
  // The string at `offset` of the dynamic string table lies inside it and
  // ends there with a NUL.
  bool IsGoodString(Elf64_Word offset) const;
  // The definition that the view's GetVerdef(index) returns, or null.
  const Definition* FindVerdef(unsigned index) const;

  const ImageWindow& window_;
  Elf64_Ehdr ehdr_{};
  // All ones means that no PT_LOAD has been seen yet; 0 would not do, as it is a common link base.
  Elf64_Addr link_base_ = ~Elf64_Addr{0};
  Elf64_Addr dynamic_vaddr_ = 0;
  Dynamic dynamic_;
  uint32_t nchain_ = 0;
  // An offset from the window's base, not a link-time address.
  uint64_t strtab_offset_ = 0;
  std::vector<Definition> chain_;
};

ImageVerdict Checker::Run() {
  using Kind = ImageVerdict::Kind;
  // Each step returns kPresent to mean "go on"; the first other verdict ends the run, so later
  // steps may assume that all earlier ones passed.
  ImageVerdict (Checker::*const steps[])() = {
      &Checker::CheckHeader,      &Checker::CheckProgramHeaders,
      &Checker::ReadDynamic,      &Checker::CheckTables,
      &Checker::CheckVerdefChain, &Checker::CheckSymbols};
  for (auto step : steps) {
    ImageVerdict verdict = (this->*step)();
    if (verdict.kind != Kind::kPresent) return verdict;
  }
  return {Kind::kPresent, ""};
}

ImageVerdict Checker::CheckHeader() {
  // Reads just the magic, class and data bytes, 6 in all, so that a short file that is not ELF is
  // called absent. Asking for the whole 64-byte header first would call it invalid.
  if (!Read(0, ehdr_.e_ident, SELFMAG + 2)) {
    return Invalid("the ELF header is not readable");
  }
  if (std::memcmp(ehdr_.e_ident, ELFMAG, SELFMAG) != 0) {
    return Absent("not an ELF image (bad magic)");
  }
  if (ehdr_.e_ident[EI_CLASS] != ELFCLASS64 ||
      ehdr_.e_ident[EI_DATA] != ELFDATA2LSB) {
    return Absent("not a 64-bit little-endian ELF file");
  }
  if (!Read(0, &ehdr_, sizeof(ehdr_))) {
    return Invalid("the ELF header is not readable");
  }
  return {ImageVerdict::Kind::kPresent, ""};
}

ImageVerdict Checker::CheckProgramHeaders() {
  bool has_dynamic = false;
  for (unsigned i = 0; i < ehdr_.e_phnum; ++i) {
    // Steps by the file's own e_phentsize: with e_phoff 64 and entries of 56 bytes, header 2 is at
    // 176. The product of two 16-bit values cannot overflow 64 bits, but adding e_phoff can, hence
    // the comparison below.
    const uint64_t at = ehdr_.e_phoff + uint64_t{ehdr_.e_phentsize} * i;
    Elf64_Phdr phdr;
    if (at < ehdr_.e_phoff || !Read(at, &phdr, sizeof(phdr))) {
      return Invalid(Format("program header %u lies outside the image", i));
    }
    if (phdr.p_type == PT_LOAD && link_base_ == ~Elf64_Addr{0}) {
      link_base_ = phdr.p_vaddr;  // The first PT_LOAD wins, as in the view.
    } else if (phdr.p_type == PT_DYNAMIC) {
      dynamic_vaddr_ = phdr.p_vaddr;  // The last PT_DYNAMIC wins.
      has_dynamic = true;
    }
  }
  // Also reached when e_phnum is 0, as the loop then reads nothing.
  if (link_base_ == ~Elf64_Addr{0}) {
    return Absent("no loadable segment (PT_LOAD)");
  }
  if (!has_dynamic) return Absent("no dynamic section (PT_DYNAMIC)");
  return {ImageVerdict::Kind::kPresent, ""};
}

ImageVerdict Checker::ReadDynamic() {
  uint64_t offset = 0;
  if (!Locate(dynamic_vaddr_, sizeof(Elf64_Dyn), &offset)) {
    return Invalid(Format("the dynamic section (p_vaddr 0x%" PRIx64
                          ") lies outside the mapped image",
                          dynamic_vaddr_));
  }
  // Neither p_filesz nor p_memsz bounds this loop. It ends at DT_NULL, or when the next 16-byte
  // entry is no longer readable.
  for (;; offset += sizeof(Elf64_Dyn)) {
    Elf64_Dyn dyn;
    if (!Read(offset, &dyn, sizeof(dyn))) {
      return Invalid(
          "the dynamic section runs off the mapped image before "
          "DT_NULL");
    }
    // d_val and d_ptr share the same 64 bits, so one value serves for sizes and addresses alike.
    const Elf64_Xword value = dyn.d_un.d_val;
    switch (dyn.d_tag) {
      case DT_NULL:
        return {ImageVerdict::Kind::kPresent, ""};
      case DT_HASH:
        dynamic_.has_hash = true, dynamic_.hash = value;
        break;
      case DT_STRTAB:
        dynamic_.has_strtab = true, dynamic_.strtab = value;
        break;
      case DT_SYMTAB:
        dynamic_.has_symtab = true, dynamic_.symtab = value;
        break;
      case DT_STRSZ:
        dynamic_.strsz = value;
        break;
      case DT_VERSYM:
        dynamic_.has_versym = true, dynamic_.versym = value;
        break;
      case DT_VERDEF:
        dynamic_.has_verdef = true, dynamic_.verdef = value;
        break;
      case DT_VERDEFNUM:
        dynamic_.verdefnum = value;
        break;
      // Other tags are skipped, DT_GNU_HASH among them, so an image with only a GNU hash table is
      // later reported absent for want of DT_HASH.
      default:
        break;
    }
  }
}

ImageVerdict Checker::CheckTables() {
  const Dynamic& d = dynamic_;
  // What is missing is settled before any range is checked, so an image without these entries is
  // absent even if another entry points outside it.
  if (!d.has_hash) return Absent("no SysV hash table (DT_HASH)");
  if (!d.has_symtab || !d.has_strtab || d.strsz == 0) {
    return Absent(
        "no dynamic symbol or string table (DT_SYMTAB, DT_STRTAB, "
        "DT_STRSZ)");
  }
  if (!d.has_versym || !d.has_verdef || d.verdefnum == 0) {
    return Absent("no symbol versions (DT_VERSYM, DT_VERDEF, DT_VERDEFNUM)");
  }
  uint64_t offset = 0;
  uint32_t words[2] = {};
  if (!Locate(d.hash, sizeof(words), &offset)) {
    return Invalid("DT_HASH lies outside the mapped image");
  }
  // Cannot fail, as Locate has just accepted the same bytes. The SysV hash table starts with
  // nbucket and nchain, and nchain equals the number of symbols.
  Read(offset, words, sizeof(words));
  nchain_ = words[1];
  // Symbol indices are handed to the view as int, so a larger count could not be represented.
  if (nchain_ > INT_MAX) {
    return Invalid(Format("DT_HASH: nchain %u is too large", nchain_));
  }
  // Covers the whole table at once, so CheckSymbols can read entries without testing each. For 12
  // symbols this is 288 bytes here and 24 in the version table below.
  if (!Locate(d.symtab, uint64_t{nchain_} * sizeof(Elf64_Sym), &offset)) {
    return Invalid(
        Format("DT_SYMTAB: %u symbols (nchain) do not fit in the "
               "mapped image",
               nchain_));
  }
  if (!Locate(d.versym, uint64_t{nchain_} * sizeof(Elf64_Versym), &offset)) {
    return Invalid(
        Format("DT_VERSYM: %u entries (nchain) do not fit in the "
               "mapped image",
               nchain_));
  }
  // IsGoodString reads this range directly, without asking the window again, so all DT_STRSZ bytes
  // must be readable.
  if (!Locate(d.strtab, d.strsz, &strtab_offset_)) {
    return Invalid(Format("DT_STRTAB: %" PRIu64
                          " bytes of strings (DT_STRSZ) do not fit in the "
                          "mapped image",
                          d.strsz));
  }
  return {ImageVerdict::Kind::kPresent, ""};
}

bool Checker::IsGoodString(Elf64_Word offset) const {
  // Also keeps the subtraction below from wrapping. With 100 bytes of strings and offset 90, the
  // NUL must be among the last 10 bytes.
  if (offset >= dynamic_.strsz) return false;
  const unsigned char* start = window_.base() + strtab_offset_ + offset;
  return std::memchr(start, '\0', dynamic_.strsz - offset) != nullptr;
}

// Follows vd_next from DT_VERDEF as the view does, but with a bound: a real
// chain holds DT_VERDEFNUM records and its last has vd_next 0.
ImageVerdict Checker::CheckVerdefChain() {
  uint64_t offset = 0;
  if (!Locate(dynamic_.verdef, sizeof(Elf64_Verdef), &offset)) {
    return Invalid("DT_VERDEF lies outside the mapped image");
  }
  for (uint64_t n = 0;; ++n) {
    // Tested before record n is read: with DT_VERDEFNUM 3, records 0 to 2 are read, and a third
    // record with a nonzero vd_next fails here. This also stops a chain that never ends. A chain
    // shorter than DT_VERDEFNUM is accepted.
    if (n == dynamic_.verdefnum || n == kMaxDefinitions) {
      return Invalid(
          Format("the version definition chain is longer than "
                 "DT_VERDEFNUM (%" PRIu64 ") or %" PRIu64 " records",
                 dynamic_.verdefnum, kMaxDefinitions));
    }
    Elf64_Verdef verdef;
    Elf64_Verdaux verdaux;
    // The view takes the first auxiliary record to lie right behind.
    if (!Read(offset, &verdef, sizeof(verdef)) ||
        !Read(offset + sizeof(verdef), &verdaux, sizeof(verdaux))) {
      return Invalid(Format("version definition %" PRIu64
                            " lies outside the mapped image (vd_next)",
                            n));
    }
    if (!IsGoodString(verdaux.vda_name)) {
      return Invalid(Format("version definition %" PRIu64
                            ": vda_name is not a NUL-terminated string "
                            "inside DT_STRSZ",
                            n));
    }
    // Runs before the test for the last record, so chain_ holds at least one entry after success,
    // as FindVerdef requires.
    chain_.push_back({verdef.vd_ndx, verdef.vd_cnt});
    if (verdef.vd_next == 0) break;
    // A wrapped sum would carry the walk on from a low offset that might well be readable.
    if (offset + verdef.vd_next < offset) {
      return Invalid("vd_next runs off the address space");
    }
    offset += verdef.vd_next;
  }
  return {ImageVerdict::Kind::kPresent, ""};
}

const Definition* Checker::FindVerdef(unsigned index) const {
  // Stops at the first record whose vd_ndx is not below `index`, or at the last one. In a chain 1,
  // 2, 4, index 3 stops at 4 and gives null. Order matters: in 1, 3, 2, index 2 stops at 3 and is
  // not found.
  size_t i = 0;
  while (chain_[i].vd_ndx < index && i + 1 < chain_.size()) ++i;
  return chain_[i].vd_ndx == index ? &chain_[i] : nullptr;
}

ImageVerdict Checker::CheckSymbols() {
  uint64_t symtab = 0;
  uint64_t versym = 0;
  // Only the offsets are wanted; CheckTables has already verified both ranges at full size, so the
  // results are ignored.
  Locate(dynamic_.symtab, 0, &symtab);
  Locate(dynamic_.versym, 0, &versym);
  for (uint32_t i = 0; i < nchain_; ++i) {
    Elf64_Sym sym{};
    Elf64_Versym version = 0;
    Read(symtab + uint64_t{i} * sizeof(sym), &sym, sizeof(sym));
    Read(versym + uint64_t{i} * sizeof(version), &version, sizeof(version));
    // Comes before the skip for undefined symbols, so their names are checked as well.
    if (!IsGoodString(sym.st_name)) {
      return Invalid(
          Format("symbol %u: st_name 0x%x is not a NUL-terminated "
                 "string inside DT_STRSZ",
                 i, sym.st_name));
    }
    if (sym.st_shndx == SHN_UNDEF) continue;  // The view reads no version.
    // Drops the hidden bit: 0x8002 becomes index 2.
    const unsigned index = version & 0x7fff;
    if (index > dynamic_.verdefnum) {
      return Invalid(
          Format("symbol %u: version index %u is above "
                 "DT_VERDEFNUM (%" PRIu64 ")",
                 i, index, dynamic_.verdefnum));
    }
    // Null is accepted: an index without a record, such as 0 in a chain that starts at 1, has no
    // vd_cnt to test.
    const Definition* definition = FindVerdef(index);
    if (definition != nullptr && definition->vd_cnt != 1 &&
        definition->vd_cnt != 2) {
      return Invalid(
          Format("version definition %u has vd_cnt %u; the view "
                 "accepts 1 or 2 and would stop the process",
                 index, definition->vd_cnt));
    }
    // The view relocates every defined symbol outside the reserved
    // sections except thread-local ones, whose value is a TLS offset.
    const bool relocated =
        sym.st_shndx < SHN_LORESERVE && ELF64_ST_TYPE(sym.st_info) != STT_TLS;
    // Equality fails too: with link base 0, a relocated symbol whose st_value is 0 makes the image
    // invalid. Absolute symbols are exempt, as SHN_ABS lies in the reserved range.
    if (relocated && sym.st_value <= link_base_) {
      return Invalid(Format("symbol %u: st_value 0x%" PRIx64
                            " is not above the link base 0x%" PRIx64
                            "; the view would stop the process",
                            i, sym.st_value, link_base_));
    }
  }
  return {ImageVerdict::Kind::kPresent, ""};
}

}  // namespace

// Builds a new Checker for each call, so nothing carries over from one image to the next.
ImageVerdict CheckImage(const ImageWindow& window) {
  return Checker(window).Run();
}

}  // namespace vdsoinfo
}  // namespace zarnet
