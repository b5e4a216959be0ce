#include "debugging/internal/dynamic_symbols.h"

#include <elf.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "debugging/internal/elf_gnu_hash.h"
#include "debugging/internal/elf_image_tables.h"
#include "raw_logging/raw_logging.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using elf_gnu_hash::GnuHashTable;
using elf_image_tables::AsAddress;
using elf_image_tables::kVersionIndexMask;

// A version-table entry's hidden bit.
constexpr Elf64_Versym kVersionHidden = 0x8000;
// Version indices 0 (local) and 1 (global) name no version.
constexpr int kFirstNamedVersion = 2;

const char kNoVersion[] = "";

template <typename T>
const T* AsPointer(uint64_t address) {
  return reinterpret_cast<const T*>(static_cast<uintptr_t>(address));
}

// The view trusts the object: every read succeeds.
class TrustingReader {
 public:
  static bool Read(uint64_t record, size_t /*alignment*/, size_t offset,
                   size_t size, void* out) {
    std::memcpy(out, AsPointer<char>(record + offset), size);
    return true;
  }
};

// A version index names at most 0x7fff versions.
uint32_t VersionCount(uint64_t count) {
  return count < kVersionIndexMask ? static_cast<uint32_t>(count)
                                   : kVersionIndexMask;
}

GnuHashTable ReadGnuHash(const Elf64_Word* table) {
  GnuHashTable gnu;
  elf_gnu_hash::ReadGnuHashTable(TrustingReader(), AsAddress(table), &gnu);
  return gnu;
}

}  // namespace

// The view's steps over its own members.
struct DynamicSymbolsRules {
  using SymbolIterator = DynamicSymbols::SymbolIterator;

  static void Clear(DynamicSymbols* view) {
    view->dynsym_ = nullptr;
    view->dynstr_ = nullptr;
    view->versym_ = nullptr;
    view->verdef_ = nullptr;
    view->verneed_ = nullptr;
    view->hash_ = nullptr;
    view->gnu_hash_ = nullptr;
    view->strsize_ = 0;
    view->link_base_ = elf_image_tables::kNoLinkBase;
    view->relocation_ = 0;
    view->num_symbols_ = 0;
    view->verdefnum_ = 0;
    view->verneednum_ = 0;
  }

  // Takes the tables that the search found, if they make a usable view.
  static void Init(const elf_image_tables::ImageTables& found,
                   uint64_t relocation, DynamicSymbols* view) {
    Clear(view);
    if (found.outcome != elf_image_tables::Outcome::kFound &&
        found.outcome != elf_image_tables::Outcome::kIncomplete) {
      return;
    }
    const elf_image_tables::DynamicTables& tables = found.tables;
    if (!tables.HasSymbols()) return;
    const auto* hash = AsPointer<Elf64_Word>(tables.hash);
    const auto* gnu_hash = AsPointer<Elf64_Word>(tables.gnu_hash);
    // A SysV table without buckets cannot be searched, nor a GNU one
    // without buckets or bloom words.
    if (hash != nullptr && hash[0] == 0) hash = nullptr;
    if (gnu_hash != nullptr &&
        !elf_gnu_hash::IsSearchable(ReadGnuHash(gnu_hash))) {
      gnu_hash = nullptr;
    }
    uint64_t count = 0;
    if (hash != nullptr) {
      count = hash[1];
    } else if (gnu_hash != nullptr) {
      uint32_t gnu_count = 0;
      uint64_t failed_index = 0;
      elf_gnu_hash::CountSymbols(TrustingReader(), ReadGnuHash(gnu_hash),
                                 &gnu_count, &failed_index);
      count = gnu_count;
    } else {
      return;
    }
    if (count > INT_MAX) return;
    view->dynsym_ = AsPointer<Elf64_Sym>(tables.symtab);
    view->dynstr_ = AsPointer<char>(tables.strtab);
    view->strsize_ = tables.strsz;
    view->hash_ = hash;
    view->gnu_hash_ = gnu_hash;
    view->link_base_ = found.link_base;
    view->relocation_ = relocation;
    view->num_symbols_ = static_cast<uint32_t>(count);
    if (tables.versym != 0) {
      view->versym_ = AsPointer<Elf64_Versym>(tables.versym);
      if (tables.verdef != 0) {
        view->verdef_ = AsPointer<Elf64_Verdef>(tables.verdef);
        view->verdefnum_ = VersionCount(tables.verdefnum);
      }
      if (tables.verneed != 0) {
        view->verneed_ = AsPointer<Elf64_Verneed>(tables.verneed);
        view->verneednum_ = VersionCount(tables.verneednum);
      }
    }
  }

  static const char* String(const DynamicSymbols& view, Elf64_Word offset) {
    ZARNET_RAW_CHECK(offset < view.strsize_, "offset out of range");
    return view.dynstr_ + offset;
  }

  static const void* Address(const DynamicSymbols& view, const Elf64_Sym& sym) {
    if (elf_image_tables::KeepsValue(sym)) return AsPointer<void>(sym.st_value);
    ZARNET_RAW_CHECK(view.link_base_ < sym.st_value, "symbol out of range");
    return AsPointer<void>(view.relocation_ + sym.st_value);
  }

  // The name of the definition numbered `index`, or null.
  static const char* DefinedVersion(const DynamicSymbols& view, int index) {
    const Elf64_Verdef* definition = view.verdef_;
    for (uint32_t n = 0; n < view.verdefnum_; ++n) {
      if (definition->vd_ndx == index) {
        const auto* aux = AsPointer<Elf64_Verdaux>(AsAddress(definition) +
                                                   definition->vd_aux);
        return String(view, aux->vda_name);
      }
      if (definition->vd_next == 0) break;
      definition =
          AsPointer<Elf64_Verdef>(AsAddress(definition) + definition->vd_next);
    }
    return nullptr;
  }

  // The name of the needed version numbered `index`, or null.
  static const char* NeededVersion(const DynamicSymbols& view, int index) {
    const Elf64_Verneed* need = view.verneed_;
    for (uint32_t n = 0; n < view.verneednum_; ++n) {
      const auto* aux =
          AsPointer<Elf64_Vernaux>(AsAddress(need) + need->vn_aux);
      for (uint32_t a = 0; a < need->vn_cnt; ++a) {
        if (aux->vna_other == index) return String(view, aux->vna_name);
        if (aux->vna_next == 0) break;
        aux = AsPointer<Elf64_Vernaux>(AsAddress(aux) + aux->vna_next);
      }
      if (need->vn_next == 0) break;
      need = AsPointer<Elf64_Verneed>(AsAddress(need) + need->vn_next);
    }
    return nullptr;
  }

  static const char* VersionName(const DynamicSymbols& view, int index) {
    if (index < kFirstNamedVersion) return kNoVersion;
    if (view.verdef_ != nullptr) {
      if (const char* name = DefinedVersion(view, index)) return name;
    }
    if (view.verneed_ != nullptr) {
      if (const char* name = NeededVersion(view, index)) return name;
    }
    return kNoVersion;
  }

  static Elf64_Versym VersionEntry(const DynamicSymbols& view, uint32_t index) {
    return view.versym_ == nullptr ? Elf64_Versym{0} : view.versym_[index];
  }

  static DynamicSymbol Symbol(const DynamicSymbols& view, uint32_t index) {
    const Elf64_Sym& sym = view.dynsym_[index];
    const Elf64_Versym entry = VersionEntry(view, index);
    DynamicSymbol symbol;
    symbol.name = String(view, sym.st_name);
    symbol.version = VersionName(view, entry & kVersionIndexMask);
    symbol.hidden = (entry & kVersionHidden) != 0;
    symbol.address = Address(view, sym);
    symbol.symbol = &sym;
    return symbol;
  }

  static void Load(SymbolIterator* it) {
    if (it->index_ < it->symbols_->num_symbols_) {
      it->current_ = Symbol(*it->symbols_, it->index_);
    }
  }

  static SymbolIterator MakeIterator(const DynamicSymbols* view,
                                     uint32_t index) {
    SymbolIterator it;
    it.symbols_ = view;
    it.index_ = index;
    Load(&it);
    return it;
  }

  // Calls `visit(index)` for every symbol on the hash chain of `name`,
  // through the GNU table where there is one, else the SysV table, until
  // it returns true.
  template <typename Visit>
  static void VisitNamed(const DynamicSymbols& view, const char* name,
                         Visit visit) {
    if (view.gnu_hash_ != nullptr) {
      VisitGnuChain(view, name, visit);
    } else {
      VisitSysvChain(view, name, visit);
    }
  }

  template <typename Visit>
  static void VisitGnuChain(const DynamicSymbols& view, const char* name,
                            Visit visit) {
    const TrustingReader reader;
    const GnuHashTable table = ReadGnuHash(view.gnu_hash_);
    const uint32_t hash = elf_gnu_hash::GnuHash(name);
    bool may_contain = false;
    elf_gnu_hash::ReadBloom(reader, table, hash, &may_contain);
    if (!may_contain) return;
    uint32_t first = 0;
    elf_gnu_hash::ReadBucket(reader, table, hash % table.nbuckets, &first);
    if (!elf_gnu_hash::StartsChain(table, first)) return;
    for (uint32_t index = first; index < view.num_symbols_; ++index) {
      uint32_t word = 0;
      elf_gnu_hash::ReadChainWord(reader, table, index, &word);
      if (((word ^ hash) >> 1) == 0 && visit(index)) return;
      if ((word & 1) != 0) return;
    }
  }

  // SysV: nbucket, nchain, buckets, chains; a chain ends at symbol 0. A
  // chain is followed at most nchain steps, so a loop cannot hang a lookup.
  template <typename Visit>
  static void VisitSysvChain(const DynamicSymbols& view, const char* name,
                             Visit visit) {
    const Elf64_Word nbucket = view.hash_[0];
    const Elf64_Word nchain = view.hash_[1];
    const Elf64_Word* buckets = view.hash_ + 2;
    const Elf64_Word* chains = buckets + nbucket;
    Elf64_Word index = buckets[elf_gnu_hash::SysvHash(name) % nbucket];
    for (Elf64_Word steps = 0;
         index != STN_UNDEF && index < nchain && steps < nchain;
         ++steps, index = chains[index]) {
      if (visit(index)) return;
    }
  }

  static bool Lookup(const DynamicSymbols& view, const char* name,
                     const char* version, int symbol_type, DynamicSymbol* out) {
    if (!view.IsPresent()) return false;
    uint32_t unversioned = 0;  // 0: none found.
    uint32_t found = 0;
    VisitNamed(view, name, [&](uint32_t index) {
      const Elf64_Sym& sym = view.dynsym_[index];
      if (ELF64_ST_TYPE(sym.st_info) != symbol_type ||
          sym.st_shndx == SHN_UNDEF ||
          ELF64_ST_BIND(sym.st_info) == STB_LOCAL ||
          std::strcmp(String(view, sym.st_name), name) != 0) {
        return false;
      }
      const Elf64_Versym entry = VersionEntry(view, index);
      const int version_index = entry & kVersionIndexMask;
      if (version == nullptr) {
        if (version_index < kFirstNamedVersion) {
          unversioned = index;
          return true;
        }
        if ((entry & kVersionHidden) == 0 && found == 0) found = index;
        return false;
      }
      if (version_index >= kFirstNamedVersion &&
          std::strcmp(VersionName(view, version_index), version) == 0) {
        found = index;
        return true;
      }
      return false;
    });
    // An unversioned definition is what dlsym takes before a default one.
    if (unversioned != 0) found = unversioned;
    if (found == 0) return false;
    if (out != nullptr) *out = Symbol(view, found);
    return true;
  }

  // dladdr's candidates beyond the address test.
  static bool IsAddressCandidate(const DynamicSymbols& view,
                                 const Elf64_Sym& sym) {
    return ELF64_ST_TYPE(sym.st_info) != STT_TLS && sym.st_shndx != SHN_ABS &&
           (sym.st_shndx != SHN_UNDEF || sym.st_value != 0) &&
           sym.st_name < view.strsize_;
  }

  static bool IsGlobalOrWeak(const Elf64_Sym& sym) {
    return ELF64_ST_BIND(sym.st_info) == STB_GLOBAL ||
           ELF64_ST_BIND(sym.st_info) == STB_WEAK;
  }

  // `target` is the address minus the load bias, so that a symbol covers it
  // when target - st_value is below st_size, or is 0.
  static bool Covers(const Elf64_Sym& sym, uint64_t target) {
    const uint64_t offset = target - sym.st_value;
    return offset < sym.st_size || offset == 0;
  }

  // The best candidate so far: the highest start, the first among equal.
  static void Consider(const DynamicSymbols& view, const Elf64_Sym* sym,
                       const Elf64_Sym** best) {
    if (IsAddressCandidate(view, *sym) &&
        (*best == nullptr || (*best)->st_value < sym->st_value)) {
      *best = sym;
    }
  }

  static const Elf64_Sym* BestGnuCandidate(const DynamicSymbols& view,
                                           uint64_t target) {
    const GnuHashTable table = ReadGnuHash(view.gnu_hash_);
    const auto* buckets = AsPointer<uint32_t>(table.buckets);
    const auto* chains = AsPointer<uint32_t>(table.chains);
    const Elf64_Sym* const dynsym = view.dynsym_;
    const uint32_t count = view.num_symbols_;
    const Elf64_Sym* best = nullptr;
    for (uint32_t b = 0; b < table.nbuckets; ++b) {
      const uint32_t first = buckets[b];
      if (!elf_gnu_hash::StartsChain(table, first)) continue;
      for (uint32_t index = first; index < count; ++index) {
        const Elf64_Sym* sym = dynsym + index;
        if (__builtin_expect(Covers(*sym, target), 0)) {
          Consider(view, sym, &best);
        }
        if ((chains[index - table.symoffset] & 1) != 0) break;
      }
    }
    return best;
  }

  static const Elf64_Sym* BestSysvCandidate(const DynamicSymbols& view,
                                            uint64_t target) {
    const Elf64_Sym* best = nullptr;
    const Elf64_Sym* const end = view.dynsym_ + view.num_symbols_;
    for (const Elf64_Sym* sym = view.dynsym_; sym != end; ++sym) {
      if (__builtin_expect(Covers(*sym, target), 0) && IsGlobalOrWeak(*sym)) {
        Consider(view, sym, &best);
      }
    }
    return best;
  }

  static bool LookupByAddress(const DynamicSymbols& view, const void* address,
                              DynamicSymbol* out) {
    if (!view.IsPresent()) return false;
    const uint64_t target = AsAddress(address) - view.relocation_;
    const Elf64_Sym* best = view.gnu_hash_ != nullptr
                                ? BestGnuCandidate(view, target)
                                : BestSysvCandidate(view, target);
    if (best == nullptr) return false;
    if (out != nullptr) {
      *out = Symbol(view, static_cast<uint32_t>(best - view.dynsym_));
    }
    return true;
  }
};

DynamicSymbols::DynamicSymbols(const void* base) {
  DynamicSymbolsRules::Clear(this);
  if (base == nullptr) return;
  const uint64_t address = AsAddress(base);
  const elf_image_tables::ImageTables found =
      elf_image_tables::FindImageTables(TrustingReader(), address);
  DynamicSymbolsRules::Init(found, address - found.link_base, this);
}

DynamicSymbols::DynamicSymbols(uintptr_t load_bias, const Elf64_Phdr* phdr,
                               int phnum) {
  DynamicSymbolsRules::Clear(this);
  if (phdr == nullptr || phnum <= 0) return;
  const elf_image_tables::ImageTables found =
      elf_image_tables::FindLoadedObjectTables(TrustingReader(), load_bias,
                                               AsAddress(phdr),
                                               static_cast<uint64_t>(phnum));
  DynamicSymbolsRules::Init(found, load_bias, this);
}

DynamicSymbols::SymbolIterator DynamicSymbols::begin() const {
  return DynamicSymbolsRules::MakeIterator(this, 0);
}

DynamicSymbols::SymbolIterator DynamicSymbols::end() const {
  return DynamicSymbolsRules::MakeIterator(this, num_symbols_);
}

DynamicSymbols::SymbolIterator& DynamicSymbols::SymbolIterator::operator++() {
  if (index_ < symbols_->num_symbols_) {
    ++index_;
    DynamicSymbolsRules::Load(this);
  }
  return *this;
}

DynamicSymbols::SymbolIterator DynamicSymbols::SymbolIterator::operator++(int) {
  SymbolIterator before = *this;
  ++*this;
  return before;
}

bool DynamicSymbols::LookupSymbol(const char* name, const char* version,
                                  int symbol_type, DynamicSymbol* out) const {
  return DynamicSymbolsRules::Lookup(*this, name, version, symbol_type, out);
}

bool DynamicSymbols::LookupSymbolByAddress(const void* address,
                                           DynamicSymbol* out) const {
  return DynamicSymbolsRules::LookupByAddress(*this, address, out);
}

}  // namespace debugging_internal
}  // namespace zarnet
