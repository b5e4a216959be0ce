#include "debugging/internal/dynamic_symbols.h"

#include <elf.h>

#include <cstdint>
#include <cstring>

#include "debugging/internal/elf/dynamic_symbols_tables.h"
#include "debugging/internal/elf/elf_gnu_hash.h"
#include "debugging/internal/elf/elf_image_tables.h"
#include "debugging/internal/elf/elf_symbol_rules.h"
#include "raw_logging/raw_logging.h"

namespace zarnet {
namespace debugging_internal {
namespace {

namespace rules = elf_symbol_rules;
using elf_gnu_hash::GnuHashTable;
using elf_image_tables::AsAddress;

// Version indices 0 (local) and 1 (global) name no version.
constexpr int kFirstNamedVersion = 2;

// Returned wherever a version has no name, so that DynamicSymbol::version is not null and Lookup
// can pass it to strcmp untested.
const char kNoVersion[] = "";

using elf_image_tables::AsPointer;
using elf_image_tables::TrustingReader;

// The view keeps only the table's address, so each lookup decodes the header afresh. The callers
// come here only when gnu_hash_ is set.
GnuHashTable ReadGnuHash(const Elf64_Word* table) {
  GnuHashTable gnu;
  elf_gnu_hash::ReadGnuHashTable(TrustingReader(), AsAddress(table), &gnu);
  return gnu;
}

}  // namespace

// The view's steps over its own members.
struct DynamicSymbolsSteps {
  using SymbolIterator = DynamicSymbols::SymbolIterator;

  // Runs before any early return in the constructors, so that no member is left unset. With
  // num_symbols_ at 0, begin() and end() hold the same index and a loop over the view does
  // nothing.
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
    view->gnu_chains_one_run_ = false;
  }

  // Takes the tables that the search found, if they make a usable view.
  static void Init(const elf_image_tables::ImageTables& found,
                   uint64_t relocation, DynamicSymbols* view) {
    Clear(view);
    // An incomplete search result is let through as well, because DecideSymbolTables has the final
    // say on whether its tables suffice.
    if (found.outcome != elf_image_tables::Outcome::kFound &&
        found.outcome != elf_image_tables::Outcome::kIncomplete) {
      return;
    }
    dynamic_symbols_tables::SymbolTables tables;
    uint64_t failed_index = 0;
    if (dynamic_symbols_tables::DecideSymbolTables(
            TrustingReader(), found, relocation, &tables, &failed_index) !=
        dynamic_symbols_tables::Decision::kUsable) {
      return;
    }
    // Members are set only from here on, after the last way out, so a view is either cleared or
    // filled from one accepted set of tables.
    view->dynsym_ = AsPointer<Elf64_Sym>(tables.symtab);
    view->dynstr_ = AsPointer<char>(tables.strtab);
    view->versym_ = AsPointer<Elf64_Versym>(tables.versym);
    view->verdef_ = AsPointer<Elf64_Verdef>(tables.verdef);
    view->verneed_ = AsPointer<Elf64_Verneed>(tables.verneed);
    view->hash_ = AsPointer<Elf64_Word>(tables.hash);
    view->gnu_hash_ = AsPointer<Elf64_Word>(tables.gnu_hash);
    view->strsize_ = tables.strsz;
    view->link_base_ = tables.link_base;
    view->relocation_ = tables.relocation;
    view->num_symbols_ = tables.count;
    view->verdefnum_ = tables.verdefnum;
    view->verneednum_ = tables.verneednum;
    view->gnu_chains_one_run_ = tables.gnu_chains_one_run;
  }

  // Every name and version string goes through this bound check. The result points into the
  // image's string table and is not a copy.
  static const char* String(const DynamicSymbols& view, Elf64_Word offset) {
    ZARNET_RAW_CHECK(rules::StringInTable(offset, view.strsize_),
                     "offset out of range");
    return view.dynstr_ + offset;
  }

  // The reading rules of a symbol as the view's fatal checks.
  struct FatalRules {
    bool Name(uint32_t /*symbol*/, Elf64_Word st_name) const {
      (void)String(view, st_name);
      return true;
    }
    bool Address(uint32_t /*symbol*/, Elf64_Addr st_value) const {
      ZARNET_RAW_CHECK(rules::AboveLinkBase(st_value, view.link_base_),
                       "symbol out of range");
      return true;
    }
    // The trusting reader reads everything.
    static bool Unreadable(const char* /*table*/) { return false; }

    const DynamicSymbols& view;
  };

  static const void* Address(const DynamicSymbols& view, const Elf64_Sym& sym) {
    if (rules::KeepsValue(sym)) return AsPointer<void>(sym.st_value);
    return AsPointer<void>(rules::RelocatedAddress(
        view.link_base_ + view.relocation_, view.link_base_, sym.st_value));
  }

  static uint64_t Record(const DynamicSymbols& view, uint32_t index) {
    return rules::SymbolRecord(AsAddress(view.dynsym_), index);
  }

  // The index of the symbol whose record is at `record`.
  static uint32_t IndexOf(const DynamicSymbols& view, uint64_t record) {
    return static_cast<uint32_t>((record - Record(view, 0)) /
                                 sizeof(Elf64_Sym));
  }

  static Elf64_Sym ReadSymbol(const DynamicSymbols& view, uint32_t index) {
    Elf64_Sym sym;
    (void)rules::ReadSymbol(TrustingReader(), Record(view, index), &sym);
    return sym;
  }

  // The name of the definition numbered `index`, or null.
  static const char* DefinedVersion(const DynamicSymbols& view, int index) {
    const TrustingReader reader;
    rules::ChainStop stop;
    rules::ReadChainStop(reader, AsAddress(view.verdef_), 0, &stop);
    rules::WalkVersionChain(reader, index, &stop);
    // The walk can also stop at a record that does not define this index, so the record is tested
    // before its name is read.
    if (!rules::StopDefines(stop, index)) return nullptr;
    Elf64_Word vda_name = 0;
    // A definition's first auxiliary record names the version itself; any later ones name the
    // versions it inherits from.
    elf_image_tables::ReadField<Elf64_Verdaux>(
        reader, rules::FirstAuxRecord(stop.record),
        offsetof(Elf64_Verdaux, vda_name), &vda_name);
    return String(view, vda_name);
  }

  // The name of the needed version numbered `index`, or null.
  static const char* NeededVersion(const DynamicSymbols& view, int index) {
    rules::NeededVersion needed;
    rules::FindNeededVersion(TrustingReader(), AsAddress(view.verneed_),
                             view.verneednum_, index, &needed);
    // A record address of 0 means that no needed version has this index.
    return needed.record == 0 ? nullptr : String(view, needed.vna_name);
  }

  static const char* VersionName(const DynamicSymbols& view, int index) {
    const char* name = nullptr;
    switch (dynamic_symbols_tables::VersionTableOf(
        index, AsAddress(view.verdef_), view.verdefnum_,
        AsAddress(view.verneed_))) {
      case dynamic_symbols_tables::VersionTable::kNone:
        break;
      case dynamic_symbols_tables::VersionTable::kDefinitions:
        name = DefinedVersion(view, index);
        break;
      case dynamic_symbols_tables::VersionTable::kNeeded:
        name = NeededVersion(view, index);
        break;
    }
    return name != nullptr ? name : kNoVersion;
  }

  static Elf64_Versym VersionEntry(const DynamicSymbols& view, uint32_t index) {
    Elf64_Versym entry = 0;
    if (view.versym_ != nullptr) {
      (void)rules::ReadVersionEntry(
          TrustingReader(),
          rules::VersionEntryRecord(AsAddress(view.versym_), index), &entry);
    }
    return entry;
  }

  // Symbol `index`; `version`, when known, is its version name.
  static DynamicSymbol Symbol(const DynamicSymbols& view, uint32_t index,
                              const char* version = nullptr) {
    Elf64_Sym sym;
    Elf64_Versym entry = 0;
    FatalRules fatal{view};
    (void)dynamic_symbols_tables::ReadDynamicSymbol(
        TrustingReader(), AsAddress(view.dynsym_), AsAddress(view.versym_),
        index, &fatal, &sym, &entry);
    DynamicSymbol symbol;
    symbol.name = view.dynstr_ + sym.st_name;
    symbol.version = version != nullptr
                         ? version
                         : VersionName(view, rules::VersionIndex(entry));
    symbol.hidden = rules::VersionHidden(entry);
    symbol.address = Address(view, sym);
    symbol.symbol = AsPointer<Elf64_Sym>(Record(view, index));
    return symbol;
  }

  // A step keeps the version name of the record it holds when the next
  // symbol carries the same version index, so that a run of symbols of one
  // version costs one walk of the version records (the check bounds what
  // the others cost).
  static const char* KeptVersion(const SymbolIterator& it) {
    const DynamicSymbols& view = *it.symbols_;
    if (it.index_ == 0 ||
        AsAddress(it.current_.symbol) != Record(view, it.index_ - 1)) {
      return nullptr;
    }
    return rules::VersionIndex(VersionEntry(view, it.index_)) ==
                   rules::VersionIndex(VersionEntry(view, it.index_ - 1))
               ? it.current_.version
               : nullptr;
  }

  static void Load(SymbolIterator* it) {
    if (it->index_ < it->symbols_->num_symbols_) {
      it->current_ = Symbol(*it->symbols_, it->index_, KeptVersion(*it));
    }
  }

  static SymbolIterator MakeIterator(const DynamicSymbols* view,
                                     uint32_t index) {
    SymbolIterator it;
    // The iterator keeps a pointer to the view, so the view must outlive it and stay where it is.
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
    // The SysV branch reads hash_ without a null test, so a present view without a GNU table must
    // have hash_ set.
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
    // The Bloom filter can prove a name absent but not present, so a positive answer still needs
    // the walk along the chain.
    if (!may_contain) return;
    uint32_t first = 0;
    elf_gnu_hash::ReadBucket(reader, table, hash % table.nbuckets, &first);
    if (!elf_gnu_hash::StartsChain(table, first)) return;
    // A bucket gives the first symbol of its chain, and the rest follow at consecutive indices.
    // The symbol count bounds the walk should no end mark turn up.
    for (uint32_t index = first; index < view.num_symbols_; ++index) {
      uint32_t word = 0;
      elf_gnu_hash::ReadChainWord(reader, table, index, &word);
      // The lowest bit of a chain word marks the chain's end and is not part of the hash, so it is
      // shifted out. Hash 0x1235 and word 0x1234 differ by 1, which shifts to 0: a match.
      if (((word ^ hash) >> 1) == 0 && visit(index)) return;
      // Tested after the visit, because the symbol that carries the end mark still belongs to the
      // chain.
      if ((word & 1) != 0) return;
    }
  }

  // A SysV chain is followed at most nchain steps, so a loop cannot hang a
  // lookup.
  template <typename Visit>
  static void VisitSysvChain(const DynamicSymbols& view, const char* name,
                             Visit visit) {
    const TrustingReader reader;
    elf_gnu_hash::SysvHashTable table;
    (void)elf_gnu_hash::ReadSysvHashTable(reader, AsAddress(view.hash_),
                                          &table);
    (void)elf_gnu_hash::VisitSysvChain(
        reader, table, elf_gnu_hash::SysvHash(name) % table.nbucket,
        table.nchain, visit);
  }

  static bool Lookup(const DynamicSymbols& view, const char* name,
                     const char* version, int symbol_type, DynamicSymbol* out) {
    if (!view.IsPresent()) return false;
    uint32_t unversioned = 0;  // 0: none found.
    uint32_t found = 0;
    const char* found_version = nullptr;
    VisitNamed(view, name, [&](uint32_t index) {
      const Elf64_Sym sym = ReadSymbol(view, index);
      if (ELF64_ST_TYPE(sym.st_info) != symbol_type ||
          sym.st_shndx == SHN_UNDEF ||
          ELF64_ST_BIND(sym.st_info) == STB_LOCAL ||
          std::strcmp(String(view, sym.st_name), name) != 0) {
        return false;
      }
      const Elf64_Versym entry = VersionEntry(view, index);
      const int version_index = rules::VersionIndex(entry);
      if (version == nullptr) {
        if (version_index < kFirstNamedVersion) {
          unversioned = index;
          return true;
        }
        if (!rules::VersionHidden(entry) && found == 0) found = index;
        return false;
      }
      if (version_index < kFirstNamedVersion) return false;
      const char* symbol_version = VersionName(view, version_index);
      if (std::strcmp(symbol_version, version) != 0) return false;
      found = index;
      found_version = symbol_version;
      return true;
    });
    // An unversioned definition is what dlsym takes before a default one.
    if (unversioned != 0) found = unversioned;
    if (found == 0) return false;
    if (out != nullptr) *out = Symbol(view, found, found_version);
    return true;
  }

  // dladdr's candidates beyond the address test.
  static bool IsAddressCandidate(const DynamicSymbols& view,
                                 const Elf64_Sym& sym) {
    // A thread-local symbol's value is an offset into its TLS block, not an address. Symbols whose
    // name lies outside the string table are dropped here, before String would fail its check on
    // them.
    return ELF64_ST_TYPE(sym.st_info) != STT_TLS && sym.st_shndx != SHN_ABS &&
           (sym.st_shndx != SHN_UNDEF || sym.st_value != 0) &&
           rules::StringInTable(sym.st_name, view.strsize_);
  }

  static bool IsGlobalOrWeak(const Elf64_Sym& sym) {
    return ELF64_ST_BIND(sym.st_info) == STB_GLOBAL ||
           ELF64_ST_BIND(sym.st_info) == STB_WEAK;
  }

  // `target` is the address minus the load bias, so that a symbol covers it
  // when target - st_value is below st_size, or is 0 (a size of 0 covers
  // its start alone, and so does an undefined symbol's, which its size
  // covers too).
  static bool DladdrCovers(const Elf64_Sym& sym, uint64_t target) {
    const uint64_t offset = target - sym.st_value;
    return offset < (sym.st_size | static_cast<uint64_t>(sym.st_size == 0));
  }

  // DladdrCovers over the two fields it needs: the by-address scans test
  // every symbol, and a whole record's copy costs them half their speed.
  static bool RecordCovers(uint64_t record, uint64_t target) {
    Elf64_Sym sym{};
    (void)elf_image_tables::ReadField<Elf64_Sym>(
        TrustingReader(), record, offsetof(Elf64_Sym, st_value), &sym.st_value);
    (void)elf_image_tables::ReadField<Elf64_Sym>(
        TrustingReader(), record, offsetof(Elf64_Sym, st_size), &sym.st_size);
    return DladdrCovers(sym, target);
  }

  // The best candidate so far: the highest start, the first among equal.
  struct Best {
    bool found = false;
    uint32_t index = 0;
    Elf64_Addr st_value = 0;
    uint32_t bucket = elf_gnu_hash::kNoBucket;
  };

  static void Consider(const DynamicSymbols& view, const Elf64_Sym& sym,
                       uint32_t index, Best* best) {
    if (IsAddressCandidate(view, sym) &&
        (!best->found || best->st_value < sym.st_value)) {
      *best = {true, index, sym.st_value, elf_gnu_hash::kNoBucket};
    }
  }

  // The symbol at `record`, whose range covers the address, met in table
  // order. Rare in a scan, so kept out of its loop, with the index found
  // here: the loop then carries the record's address alone.
  __attribute__((noinline)) static void ConsiderCovering(
      const DynamicSymbols& view, uint64_t record, bool global_or_weak_only,
      Best* best) {
    const uint32_t index = IndexOf(view, record);
    const Elf64_Sym sym = ReadSymbol(view, index);
    if (!global_or_weak_only || IsGlobalOrWeak(sym)) {
      Consider(view, sym, index, best);
    }
  }

  // The symbols [first, end) in table order, with dladdr's rule. The pass
  // steps over record addresses alone: an index counter beside them costs
  // the scan an add and a register a symbol (an eighth of its work).
  static Best BestInRun(const DynamicSymbols& view, uint32_t first,
                        uint32_t end, uint64_t target,
                        bool global_or_weak_only) {
    Best best;
    const uint64_t last = Record(view, end);
    for (uint64_t record = Record(view, first); record != last;
         record += sizeof(Elf64_Sym)) {
      if (__builtin_expect(!RecordCovers(record, target), 1)) continue;
      ConsiderCovering(view, record, global_or_weak_only, &best);
    }
    return best;
  }

  // A walk bucket by bucket meets a symbol again only on a chain that
  // reaches it from a later bucket, where it cannot win: a new best needs a
  // higher start. So one pass in table order, meeting each symbol once with
  // the first bucket that reaches it, gives the walk's answer.
  static Best BestGnuCandidate(const DynamicSymbols& view, uint64_t target) {
    const GnuHashTable table = ReadGnuHash(view.gnu_hash_);
    if (view.gnu_chains_one_run_) {
      return BestInRun(view, table.symoffset, view.num_symbols_, target, false);
    }
    Best best;
    bool in_order = true;
    (void)elf_gnu_hash::VisitReachedSymbols(
        TrustingReader(), table, view.num_symbols_,
        [&](uint32_t index, uint32_t bucket) {
          if (__builtin_expect(!RecordCovers(Record(view, index), target), 1)) {
            return;
          }
          const Elf64_Sym sym = ReadSymbol(view, index);
          if (!IsAddressCandidate(view, sym)) return;
          if (!best.found || best.st_value < sym.st_value ||
              (best.st_value == sym.st_value && bucket < best.bucket)) {
            best = {true, index, sym.st_value, bucket};
          }
        },
        &in_order);
    return in_order ? best : Best();
  }

  static Best BestSysvCandidate(const DynamicSymbols& view, uint64_t target) {
    return BestInRun(view, 0, view.num_symbols_, target, true);
  }

  static bool LookupByAddress(const DynamicSymbols& view, const void* address,
                              DynamicSymbol* out) {
    if (!view.IsPresent()) return false;
    const uint64_t target = AsAddress(address) - view.relocation_;
    const Best best = view.gnu_hash_ != nullptr
                          ? BestGnuCandidate(view, target)
                          : BestSysvCandidate(view, target);
    if (!best.found) return false;
    if (out != nullptr) *out = Symbol(view, best.index);
    return true;
  }
};

DynamicSymbols::DynamicSymbols(const void* base) {
  DynamicSymbolsSteps::Clear(this);
  if (base == nullptr) return;
  const uint64_t address = AsAddress(base);
  const elf_image_tables::ImageTables found =
      elf_image_tables::FindImageTables(TrustingReader(), address);
  DynamicSymbolsSteps::Init(found, address - found.link_base, this);
}

DynamicSymbols::DynamicSymbols(uintptr_t load_bias, const Elf64_Phdr* phdr,
                               int phnum) {
  DynamicSymbolsSteps::Clear(this);
  if (phdr == nullptr || phnum <= 0) return;
  const elf_image_tables::ImageTables found =
      elf_image_tables::FindLoadedObjectTables(TrustingReader(), load_bias,
                                               AsAddress(phdr),
                                               static_cast<uint64_t>(phnum));
  DynamicSymbolsSteps::Init(found, load_bias, this);
}

DynamicSymbols::SymbolIterator DynamicSymbols::begin() const {
  return DynamicSymbolsSteps::MakeIterator(this, 0);
}

DynamicSymbols::SymbolIterator DynamicSymbols::end() const {
  return DynamicSymbolsSteps::MakeIterator(this, num_symbols_);
}

DynamicSymbols::SymbolIterator& DynamicSymbols::SymbolIterator::operator++() {
  if (index_ < symbols_->num_symbols_) {
    ++index_;
    DynamicSymbolsSteps::Load(this);
  }
  return *this;
}

// A plain copy, as standard iterators return.
// NOLINTNEXTLINE(cert-dcl21-cpp)
DynamicSymbols::SymbolIterator DynamicSymbols::SymbolIterator::operator++(int) {
  SymbolIterator before = *this;
  ++*this;
  return before;
}

bool DynamicSymbols::LookupSymbol(const char* name, const char* version,
                                  int symbol_type, DynamicSymbol* out) const {
  return DynamicSymbolsSteps::Lookup(*this, name, version, symbol_type, out);
}

bool DynamicSymbols::LookupSymbolByAddress(const void* address,
                                           DynamicSymbol* out) const {
  return DynamicSymbolsSteps::LookupByAddress(*this, address, out);
}

}  // namespace debugging_internal
}  // namespace zarnet
