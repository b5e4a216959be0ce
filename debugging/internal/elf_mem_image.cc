#include "debugging/internal/elf_mem_image.h"

#include <elf.h>

#include <cstdint>
#include <cstring>

#include "debugging/internal/elf_image_tables.h"
#include "raw_logging/raw_logging.h"

namespace zarnet {
namespace debugging_internal {

const int ElfMemImage::kInvalidBaseSentinel = 0;

namespace {

constexpr Elf64_Addr kNoLinkBase = elf_image_tables::kNoLinkBase;
constexpr int kVersionIndexMask = 0x7fff;  // The top bit marks hidden symbols.
const char kNoVersion[] = "";

// Addresses are computed as unsigned integers: the image's link-time values
// may wrap, and pointer arithmetic outside an object would be undefined.
inline uintptr_t AsAddress(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

template <typename T>
inline const T* AsPointer(uint64_t address) {
  return reinterpret_cast<const T*>(static_cast<uintptr_t>(address));
}

// The view trusts the image: every read succeeds. memcpy keeps a misaligned
// record from being undefined behaviour here; the bounded check refuses such
// images before anyone views them.
class TrustingReader {
 public:
  static bool Read(uint64_t record, size_t /*alignment*/, size_t offset,
                   size_t size, void* out) {
    std::memcpy(out, AsPointer<char>(record + offset), size);
    return true;
  }
};

}  // namespace

ElfMemImage::ElfMemImage(const void* base) {
  ZARNET_RAW_CHECK(base != kInvalidBase, "bad pointer");
  Init(base);
}

void ElfMemImage::Init(const void* base) {
  ehdr_ = nullptr;
  dynsym_ = nullptr;
  versym_ = nullptr;
  verdef_ = nullptr;
  hash_ = nullptr;
  dynstr_ = nullptr;
  strsize_ = 0;
  verdefnum_ = 0;
  link_base_ = kNoLinkBase;
  if (base == nullptr) return;
  const elf_image_tables::ImageTables found =
      elf_image_tables::FindImageTables(TrustingReader(), AsAddress(base));
  if (found.outcome != elf_image_tables::Outcome::kFound) return;
  const elf_image_tables::DynamicTables& tables = found.tables;
  ehdr_ = static_cast<const Elf64_Ehdr*>(base);
  link_base_ = found.link_base;
  hash_ = AsPointer<Elf64_Word>(tables.hash);
  dynstr_ = AsPointer<char>(tables.strtab);
  dynsym_ = AsPointer<Elf64_Sym>(tables.symtab);
  strsize_ = tables.strsz;
  versym_ = AsPointer<Elf64_Versym>(tables.versym);
  verdef_ = AsPointer<Elf64_Verdef>(tables.verdef);
  verdefnum_ = tables.verdefnum;
}

int ElfMemImage::GetNumSymbols() const {
  if (hash_ == nullptr) return 0;
  // The SysV hash table is nbucket, nchain, ...; nchain counts the symbols.
  return static_cast<int>(hash_[1]);
}

const Elf64_Sym* ElfMemImage::GetDynsym(int index) const {
  ZARNET_RAW_CHECK(index < GetNumSymbols(), "index out of range");
  return dynsym_ + index;
}

const Elf64_Versym* ElfMemImage::GetVersym(int index) const {
  ZARNET_RAW_CHECK(index < GetNumSymbols(), "index out of range");
  return versym_ + index;
}

const Elf64_Phdr* ElfMemImage::GetPhdr(int index) const {
  ZARNET_RAW_CHECK(index < ehdr_->e_phnum, "index out of range");
  return AsPointer<Elf64_Phdr>(AsAddress(ehdr_) + ehdr_->e_phoff +
                               static_cast<uint64_t>(index) *
                                   ehdr_->e_phentsize);
}

const char* ElfMemImage::GetDynstr(Elf64_Word offset) const {
  ZARNET_RAW_CHECK(offset < strsize_, "offset out of range");
  return dynstr_ + offset;
}

const char* ElfMemImage::GetVerstr(Elf64_Word offset) const {
  ZARNET_RAW_CHECK(offset < strsize_, "offset out of range");
  return dynstr_ + offset;
}

const void* ElfMemImage::GetSymAddr(const Elf64_Sym* sym) const {
  if (sym->st_shndx == SHN_UNDEF || sym->st_shndx >= SHN_LORESERVE) {
    return AsPointer<void>(sym->st_value);
  }
  // A thread-local symbol's value is an offset into each thread's TLS block.
  if (ELF64_ST_TYPE(sym->st_info) == STT_TLS) {
    return AsPointer<void>(sym->st_value);
  }
  ZARNET_RAW_CHECK(link_base_ < sym->st_value, "symbol out of range");
  return AsPointer<void>(AsAddress(ehdr_) + (sym->st_value - link_base_));
}

const Elf64_Verdef* ElfMemImage::GetVerdef(int index) const {
  ZARNET_RAW_CHECK(0 <= index && static_cast<size_t>(index) <= verdefnum_,
                   "index out of range");
  // The chain is in increasing vd_ndx order, so the walk may stop early.
  const Elf64_Verdef* version_definition = verdef_;
  while (version_definition->vd_ndx < index &&
         version_definition->vd_next != 0) {
    version_definition = AsPointer<Elf64_Verdef>(AsAddress(version_definition) +
                                                 version_definition->vd_next);
  }
  return version_definition->vd_ndx == index ? version_definition : nullptr;
}

// A member, not static: it belongs to the view's bounded accessors.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
const Elf64_Verdaux* ElfMemImage::GetVerdefAux(
    const Elf64_Verdef* verdef) const {
  // The first auxiliary record follows the definition directly; vd_aux is
  // not trusted.
  return AsPointer<Elf64_Verdaux>(AsAddress(verdef) + sizeof(Elf64_Verdef));
}

ElfMemImage::SymbolIterator ElfMemImage::begin() const {
  SymbolIterator it(this, 0);
  it.Update(0);
  return it;
}

ElfMemImage::SymbolIterator ElfMemImage::end() const {
  return {this, GetNumSymbols()};
}

bool ElfMemImage::LookupSymbol(const char* name, const char* version,
                               int symbol_type, SymbolInfo* info_out) const {
  for (SymbolIterator it = begin(); it != end(); ++it) {
    if (std::strcmp(it->name, name) == 0 &&
        std::strcmp(it->version, version) == 0 &&
        ELF64_ST_TYPE(it->symbol->st_info) == symbol_type) {
      if (info_out != nullptr) *info_out = *it;
      return true;
    }
  }
  return false;
}

bool ElfMemImage::LookupSymbolByAddress(const void* address,
                                        SymbolInfo* info_out) const {
  const uint64_t target = AsAddress(address);
  for (SymbolIterator it = begin(); it != end(); ++it) {
    const uint64_t start = AsAddress(it->address);
    const uint64_t end_address = start + it->symbol->st_size;
    if (start > target || target >= end_address) continue;
    if (info_out == nullptr) return true;
    *info_out = *it;
    // A global definition is the answer; a local or weak one only until a
    // later symbol covers the address too.
    if (ELF64_ST_BIND(it->symbol->st_info) == STB_GLOBAL) return true;
  }
  return false;
}

// info_ is only meaningful once Update has filled it; it is zeroed so that
// copying an iterator that never held a symbol copies no indeterminate value.
ElfMemImage::SymbolIterator::SymbolIterator(const void* image, int index)
    : info_(), index_(index), image_(image) {}

const ElfMemImage::SymbolInfo* ElfMemImage::SymbolIterator::operator->() const {
  return &info_;
}

const ElfMemImage::SymbolInfo& ElfMemImage::SymbolIterator::operator*() const {
  return info_;
}

ElfMemImage::SymbolIterator& ElfMemImage::SymbolIterator::operator++() {
  Update(1);
  return *this;
}

bool ElfMemImage::SymbolIterator::operator==(const SymbolIterator& rhs) const {
  return image_ == rhs.image_ && index_ == rhs.index_;
}

bool ElfMemImage::SymbolIterator::operator!=(const SymbolIterator& rhs) const {
  return !(*this == rhs);
}

namespace {

// The name of the version that defines `symbol`; "" when it has none.
// Undefined symbols carry the index of a needed version, which has no
// definition here, so the definitions are not consulted for them.
const char* VersionName(const ElfMemImage& image, const Elf64_Sym& symbol,
                        Elf64_Versym version_entry) {
  if (symbol.st_shndx == SHN_UNDEF) return kNoVersion;
  const int version_index = version_entry & kVersionIndexMask;
  const Elf64_Verdef* version_definition = image.GetVerdef(version_index);
  if (version_definition == nullptr) return kNoVersion;
  ZARNET_RAW_CHECK(
      version_definition->vd_cnt == 1 || version_definition->vd_cnt == 2,
      "wrong number of entries");
  return image.GetVerstr(image.GetVerdefAux(version_definition)->vda_name);
}

}  // namespace

void ElfMemImage::SymbolIterator::Update(int increment) {
  const auto* image = static_cast<const ElfMemImage*>(image_);
  ZARNET_RAW_CHECK(image->IsPresent() || increment == 0, "");
  if (!image->IsPresent()) return;
  index_ += increment;
  if (index_ >= image->GetNumSymbols()) {
    index_ = image->GetNumSymbols();
    return;
  }
  const Elf64_Sym* symbol = image->GetDynsym(index_);
  const Elf64_Versym* version_symbol = image->GetVersym(index_);
  ZARNET_RAW_CHECK(symbol && version_symbol, "");
  info_.name = image->GetDynstr(symbol->st_name);
  info_.version = VersionName(*image, *symbol, *version_symbol);
  info_.address = image->GetSymAddr(symbol);
  info_.symbol = symbol;
}

}  // namespace debugging_internal
}  // namespace zarnet
