#include "debugging/internal/elf_mem_image.h"

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "debugging/internal/elf/elf_image_tables.h"
#include "debugging/internal/elf/elf_mem_image_symbol.h"
#include "debugging/internal/elf/elf_symbol_rules.h"
#include "raw_logging/raw_logging.h"

namespace zarnet {
namespace debugging_internal {

const int ElfMemImage::kInvalidBaseSentinel = 0;

namespace {

namespace rules = elf_symbol_rules;
constexpr Elf64_Addr kNoLinkBase = elf_image_tables::kNoLinkBase;
using elf_image_tables::AsAddress;
const char kNoVersion[] = "";

using elf_image_tables::AsPointer;
using elf_image_tables::TrustingReader;

constexpr TrustingReader kTrustingReader;

}  // namespace

// A fatal check whose condition is one of the reading rules: the report
// gives the condition in the view's own terms, `text`, as its callers know
// it. Otherwise as ZARNET_RAW_CHECK.
#define ZARNET_ELF_RULE_CHECK(rule, text, message)                    \
  do {                                                                \
    if (__builtin_expect(!(rule), 0)) {                               \
      ::zarnet::raw_logging_internal::RawLog(                         \
          ::zarnet::LogSeverity::kFatal, ZARNET_RAW_LOGGING_BASENAME, \
          __LINE__, "Check %s failed: %s", text, message);            \
      ::std::abort();                                                 \
    }                                                                 \
  } while (false)

namespace symbol_steps = elf_mem_image_symbol;

struct ElfMemImageTables {
  static symbol_steps::SymbolTables Of(const ElfMemImage& image) {
    return {AsAddress(image.ehdr_),   AsAddress(image.dynsym_),
            AsAddress(image.versym_), AsAddress(image.dynstr_),
            image.strsize_,           AsAddress(image.verdef_),
            image.verdefnum_,         image.link_base_};
  }
};

namespace {

// The reading rules as the view's fatal checks, each reported in the view's
// own terms.
class FatalRules {
 public:
  explicit FatalRules(const symbol_steps::SymbolTables& tables)
      : strsz_(tables.strsz),
        verdefnum_(tables.verdefnum),
        link_base_(tables.link_base) {}

  bool Name(uint32_t /*symbol*/, Elf64_Word st_name) const {
    return String(st_name);
  }
  bool VersionIndex(uint32_t /*symbol*/, int index) const {
    ZARNET_ELF_RULE_CHECK(
        rules::VersionIndexInRange(index, verdefnum_),
        "0 <= index && static_cast<size_t>(index) <= verdefnum_",
        "index out of range");
    return true;
  }
  static bool ChainSteps(uint64_t /*steps*/) { return true; }
  static bool EntryCount(int /*index*/, Elf64_Half vd_cnt) {
    ZARNET_ELF_RULE_CHECK(
        rules::EntryCountAccepted(vd_cnt),
        "version_definition->vd_cnt == 1 || version_definition->vd_cnt == 2",
        "wrong number of entries");
    return true;
  }
  bool VersionName(Elf64_Word vda_name) const { return String(vda_name); }
  bool Address(uint32_t /*symbol*/, Elf64_Addr st_value) const {
    ZARNET_ELF_RULE_CHECK(rules::AboveLinkBase(st_value, link_base_),
                          "link_base_ < sym->st_value", "symbol out of range");
    return true;
  }
  // The trusting reader reads everything.
  static bool Unreadable(const char* /*table*/) { return false; }

  bool String(uint64_t offset) const {
    ZARNET_ELF_RULE_CHECK(rules::StringInTable(offset, strsz_),
                          "offset < strsize_", "offset out of range");
    return true;
  }

 private:
  const uint64_t strsz_;
  const uint64_t verdefnum_;
  const Elf64_Addr link_base_;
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
  return rules::SymbolCount(
      *AsPointer<Elf64_Word>(AsAddress(hash_) + rules::kNchainOffset));
}

const Elf64_Sym* ElfMemImage::GetDynsym(int index) const {
  ZARNET_RAW_CHECK(index >= 0, "index out of range");
  ZARNET_RAW_CHECK(index < GetNumSymbols(), "index out of range");
  return AsPointer<Elf64_Sym>(
      rules::SymbolRecord(AsAddress(dynsym_), static_cast<uint64_t>(index)));
}

const Elf64_Versym* ElfMemImage::GetVersym(int index) const {
  ZARNET_RAW_CHECK(index >= 0, "index out of range");
  ZARNET_RAW_CHECK(index < GetNumSymbols(), "index out of range");
  return AsPointer<Elf64_Versym>(rules::VersionEntryRecord(
      AsAddress(versym_), static_cast<uint64_t>(index)));
}

const Elf64_Phdr* ElfMemImage::GetPhdr(int index) const {
  ZARNET_RAW_CHECK(index >= 0, "index out of range");
  ZARNET_RAW_CHECK(index < ehdr_->e_phnum, "index out of range");
  return AsPointer<Elf64_Phdr>(AsAddress(ehdr_) + ehdr_->e_phoff +
                               static_cast<uint64_t>(index) *
                                   ehdr_->e_phentsize);
}

const char* ElfMemImage::GetDynstr(Elf64_Word offset) const {
  (void)FatalRules(ElfMemImageTables::Of(*this)).String(offset);
  return dynstr_ + offset;
}

const char* ElfMemImage::GetVerstr(Elf64_Word offset) const {
  (void)FatalRules(ElfMemImageTables::Of(*this)).String(offset);
  return dynstr_ + offset;
}

const void* ElfMemImage::GetSymAddr(const Elf64_Sym* sym) const {
  if (rules::KeepsValue(*sym)) return AsPointer<void>(sym->st_value);
  (void)FatalRules(ElfMemImageTables::Of(*this)).Address(0, sym->st_value);
  return AsPointer<void>(
      rules::RelocatedAddress(AsAddress(ehdr_), link_base_, sym->st_value));
}

const Elf64_Verdef* ElfMemImage::GetVerdef(int index) const {
  const symbol_steps::SymbolTables tables = ElfMemImageTables::Of(*this);
  FatalRules fatal(tables);
  rules::ChainStop stop{};
  (void)symbol_steps::WalkFromHead(kTrustingReader, tables, 0, index, &fatal,
                                   &stop);
  return rules::StopDefines(stop, index) ? AsPointer<Elf64_Verdef>(stop.record)
                                         : nullptr;
}

// A member, not static: it belongs to the view's bounded accessors.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
const Elf64_Verdaux* ElfMemImage::GetVerdefAux(
    const Elf64_Verdef* verdef) const {
  return AsPointer<Elf64_Verdaux>(rules::FirstAuxRecord(AsAddress(verdef)));
}

ElfMemImage::SymbolIterator ElfMemImage::begin() const {
  SymbolIterator it(this, 0);
  it.Update(0);
  return it;
}

ElfMemImage::SymbolIterator ElfMemImage::end() const {
  return {this, GetNumSymbols()};
}

namespace {

using LookupVersions = symbol_steps::CachedVersions<TrustingReader>;

// A version name as the view gives it: "" for none.
const char* VersionText(const symbol_steps::SymbolTables& tables,
                        uint64_t name) {
  return name == symbol_steps::kNoVersionName
             ? kNoVersion
             : AsPointer<char>(tables.strtab + name);
}

// One symbol of a lookup's scan, after the steps that Update takes on it.
struct ScannedSymbol {
  uint32_t index;
  const Elf64_Sym* symbol;
  // The index alone, a full int: kept as the 16-bit entry, it is spilled
  // across the name's strcmp by a 16-bit store and reloaded by a 32-bit
  // load, which the store cannot forward to: a stall on every match.
  int version_index;
  const char* name;
  const void* address;
};

// Symbol `index` with Update's steps. The version name is left for the few
// symbols that need it.
ScannedSymbol Scan(const symbol_steps::SymbolTables& tables, int index,
                   LookupVersions* versions) {
  FatalRules fatal(tables);
  symbol_steps::ImageSymbol read;
  (void)symbol_steps::ReadImageSymbol(kTrustingReader, tables,
                                      static_cast<uint32_t>(index), &fatal,
                                      versions, /*want_version=*/false, &read);
  return {static_cast<uint32_t>(index), AsPointer<Elf64_Sym>(read.record),
          rules::VersionIndex(read.version_entry),
          AsPointer<char>(tables.strtab + read.sym.st_name),
          AsPointer<void>(read.address)};
}

ElfMemImage::SymbolInfo Record(const symbol_steps::SymbolTables& tables,
                               const ScannedSymbol& scanned,
                               LookupVersions* versions) {
  uint64_t version = symbol_steps::kNoVersionName;
  if (rules::ConsultsVersion(*scanned.symbol)) {
    FatalRules fatal(tables);
    (void)versions->Resolve(kTrustingReader, tables, scanned.index,
                            scanned.version_index, &fatal, &version);
  }
  return {scanned.name, VersionText(tables, version), scanned.address,
          scanned.symbol};
}

// The version indices from 0 on that resolve cleanly; none in an image
// without a chain (an absent one).
int CleanVersions(const symbol_steps::SymbolTables& tables,
                  LookupVersions* versions) {
  return tables.verdef == 0 ? 0 : versions->CleanPrefix(tables.strsz);
}

// Symbol `index`'s record and version entry, as a lookup's scan reads them.
void ReadRecords(uint64_t symtab, uint64_t versym, uint32_t index,
                 Elf64_Sym* sym, Elf64_Versym* version_entry) {
  (void)rules::ReadSymbol(kTrustingReader, rules::SymbolRecord(symtab, index),
                          sym);
  (void)rules::ReadVersionEntry(
      kTrustingReader, rules::VersionEntryRecord(versym, index), version_entry);
}

// Symbol `record`'s fields and its version entry, each read through the
// trusting reader at the compare that asks for it, as a lookup's filter
// reads them. Read whole (rules::ReadSymbol), they are values in registers
// before the first compare, and GCC turns the filter's chain of compares
// into flag arithmetic: more work per symbol than the branches, which
// predict well, and than the loads that a failed compare leaves out.
class RecordFields {
 public:
  RecordFields(uint64_t record, uint64_t version_record)
      : record_(record), version_record_(version_record) {}

  Elf64_Word name() const {
    return Field<Elf64_Word>(offsetof(Elf64_Sym, st_name));
  }
  unsigned char info() const {
    return Field<unsigned char>(offsetof(Elf64_Sym, st_info));
  }
  Elf64_Section section() const {
    return Field<Elf64_Section>(offsetof(Elf64_Sym, st_shndx));
  }
  Elf64_Addr value() const {
    return Field<Elf64_Addr>(offsetof(Elf64_Sym, st_value));
  }
  Elf64_Xword size() const {
    return Field<Elf64_Xword>(offsetof(Elf64_Sym, st_size));
  }
  Elf64_Versym version_entry() const {
    Elf64_Versym entry;
    (void)rules::ReadVersionEntry(kTrustingReader, version_record_, &entry);
    return entry;
  }

 private:
  template <typename T>
  T Field(size_t offset) const {
    T field;
    (void)elf_image_tables::ReadField<Elf64_Sym>(kTrustingReader, record_,
                                                 offset, &field);
    return field;
  }

  uint64_t record_;
  uint64_t version_record_;
};

// The symbols that a lookup passes over on a few compares of their raw
// record: defined in a section of the image, not thread-local, with a name
// inside the string table, a value above the link base, and a version index
// that resolves cleanly (rules::ResolvesCleanly). Update's checks are known to
// pass on them and GetSymAddr is st_value + relocation, so Scan may be left out
// until one is a candidate; every other symbol takes Scan, which makes the
// checks.
class PlainSymbols {
 public:
  PlainSymbols(size_t strsize, Elf64_Addr link_base, int clean_versions)
      : strsize_(strsize),
        link_base_(link_base),
        clean_versions_(clean_versions) {}

  bool Contains(const RecordFields& sym) const {
    return rules::StringInTable(sym.name(), strsize_) &&
           !rules::KeepsValue(sym.section(), sym.info()) &&
           rules::AboveLinkBase(sym.value(), link_base_) &&
           rules::VersionIndex(sym.version_entry()) < clean_versions_;
  }

  // For the lookup by address, which passes over a symbol when the
  // relocated range does not cover its target: only a reserved-section
  // symbol's range is not that one, since undefined and thread-local
  // symbols cover nothing at all. Their checks are among these.
  bool ContainsForAddress(const RecordFields& sym) const {
    return rules::StringInTable(sym.name(), strsize_) &&
           sym.section() < SHN_LORESERVE &&
           rules::AboveLinkBase(sym.value(), link_base_) &&
           rules::VersionIndex(sym.version_entry()) < clean_versions_;
  }

  // The few symbols ContainsForAddress sends on that the lookup by address
  // may still pass over without the careful step: an undefined one, whose
  // only check is its name and which covers nothing, and a reserved-section
  // one whose own value does not cover `target` (its address is st_value,
  // unchecked).
  bool PassedOverByAddress(const Elf64_Sym& sym, Elf64_Versym version_entry,
                           uint64_t target) const {
    if (!rules::StringInTable(sym.st_name, strsize_)) return false;
    if (!rules::ConsultsVersion(sym)) return true;
    return sym.st_shndx >= SHN_LORESERVE &&
           rules::VersionIndex(version_entry) < clean_versions_ &&
           target - sym.st_value >= sym.st_size;
  }

 private:
  const size_t strsize_;
  const Elf64_Addr link_base_;
  const int clean_versions_;
};

// The symbols a walk visits: none when the count is negative, as the
// iterator then stands at the end from the start.
int WalkedSymbols(const ElfMemImage& image) {
  const int count = image.GetNumSymbols();
  return count > 0 ? count : 0;
}

// The walk's lookup by address takes the symbol for `address`.
bool AnswersAddress(const ScannedSymbol& scanned, uint64_t address) {
  return rules::HasAddressRange(*scanned.symbol) &&
         rules::SizedRangeHolds(AsAddress(scanned.address),
                                scanned.symbol->st_size, address);
}

// The index of the symbol whose record is at `record`.
int RecordIndex(const symbol_steps::SymbolTables& tables, uint64_t record) {
  return static_cast<int>((record - tables.symtab) / sizeof(Elf64_Sym));
}

// A name's first four bytes and the four that end with its NUL, to tell
// most other names from it by two loads and compares instead of a call:
// names of one family share their start ("_ZNSt", "function_") and differ
// at the end or in length. The loads read only bytes of the string table,
// possibly past another name's NUL.
class NameProbe {
 public:
  NameProbe(const char* name, uint64_t table, size_t table_size)
      : table_(table), length_(std::strlen(name)) {
    const size_t head = length_ < sizeof(uint32_t) ? length_ + 1 : 4;
    head_mask_ = head == 4 ? ~uint32_t{0} : (uint32_t{1} << (8 * head)) - 1;
    std::memcpy(&head_, name, head);
    if (length_ >= sizeof(uint32_t)) {
      std::memcpy(&tail_, name + length_ + 1 - sizeof(tail_), sizeof(tail_));
    }
    // Both loads stay inside the table for offsets below this.
    const size_t reach = length_ + sizeof(uint32_t);
    probe_end_ = table_size >= reach ? table_size - reach + 1 : 0;
  }

  // False only when the name at `offset` of the table differs from this one.
  bool MayMatch(size_t offset) const {
    if (offset >= probe_end_) return true;
    uint32_t head;
    (void)TrustingReader::Read(table_, 1, offset, sizeof(head), &head);
    if (((head ^ head_) & head_mask_) != 0) return false;
    if (length_ < sizeof(uint32_t)) return true;
    uint32_t tail;
    (void)TrustingReader::Read(table_, 1, offset + length_ + 1 - sizeof(tail),
                               sizeof(tail), &tail);
    return tail == tail_;
  }

 private:
  uint64_t table_;
  size_t length_;
  size_t probe_end_;
  uint32_t head_ = 0;  // Byte i of the name in bits 8i, NUL included.
  uint32_t head_mask_;
  uint32_t tail_ = 0;  // Bytes length - 3 .. length, the NUL last.
};

// LookupSymbol's step on a symbol that is not plain or may match: Update's
// checks, then the walk's rule. True on a match. Not inlined, so that the
// scan loop keeps its registers.
__attribute__((noinline)) bool TakeNamedSymbol(
    const symbol_steps::SymbolTables& tables, uint64_t record, const char* name,
    const char* version, int symbol_type, LookupVersions* versions,
    ElfMemImage::SymbolInfo* info_out) {
  const int index = RecordIndex(tables, record);
  const ScannedSymbol scanned = Scan(tables, index, versions);
  if (ELF64_ST_TYPE(scanned.symbol->st_info) != symbol_type ||
      std::strcmp(scanned.name, name) != 0) {
    return false;
  }
  const ElfMemImage::SymbolInfo info = Record(tables, scanned, versions);
  if (std::strcmp(info.version, version) != 0) return false;
  if (info_out != nullptr) *info_out = info;
  return true;
}

// LookupSymbolByAddress's step on a symbol that is not plain or may cover
// `target`: Update's checks, then the walk's rule. True when the lookup has
// its answer. Not inlined, so that the scan loop keeps its registers.
__attribute__((noinline)) bool TakeCoveringSymbol(
    const symbol_steps::SymbolTables& tables, uint64_t record, uint64_t target,
    const PlainSymbols& plain, LookupVersions* versions,
    ElfMemImage::SymbolInfo* info_out) {
  const int index = RecordIndex(tables, record);
  Elf64_Sym sym;
  Elf64_Versym version_entry;
  ReadRecords(tables.symtab, tables.versym, static_cast<uint32_t>(index), &sym,
              &version_entry);
  if (plain.PassedOverByAddress(sym, version_entry, target)) return false;
  const ScannedSymbol scanned = Scan(tables, index, versions);
  if (!AnswersAddress(scanned, target)) return false;
  if (info_out == nullptr) return true;
  *info_out = Record(tables, scanned, versions);
  // A global definition is the answer; a local or weak one only until a
  // later symbol covers the address too.
  return ELF64_ST_BIND(scanned.symbol->st_info) == STB_GLOBAL;
}

}  // namespace

// Both lookups make, symbol by symbol up to where they stop, the checks of a
// walk with begin() and end(), and build a record only for a candidate.
// Their loops read each record through the trusting reader and keep the
// image's tables in locals: across the call of the careful step the
// compiler would otherwise reload them on every symbol.
bool ElfMemImage::LookupSymbol(const char* name, const char* version,
                               int symbol_type, SymbolInfo* info_out) const {
  const symbol_steps::SymbolTables tables = ElfMemImageTables::Of(*this);
  LookupVersions versions(kTrustingReader, tables);
  const PlainSymbols plain(strsize_, link_base_,
                           CleanVersions(tables, &versions));
  const uint64_t symtab = tables.symtab;
  const uint64_t records_end =
      rules::SymbolRecord(symtab, static_cast<uint32_t>(WalkedSymbols(*this)));
  const NameProbe probe(name, tables.strtab, strsize_);
  // As in the lookup by address, the records are walked by address alone.
  uint64_t version_record = tables.versym;
  for (uint64_t record = symtab; record != records_end;
       record += sizeof(Elf64_Sym), version_record += sizeof(Elf64_Versym)) {
    const RecordFields sym(record, version_record);
    if (__builtin_expect(
            plain.Contains(sym) && (ELF64_ST_TYPE(sym.info()) != symbol_type ||
                                    !probe.MayMatch(sym.name())),
            1)) {
      continue;
    }
    if (TakeNamedSymbol(tables, record, name, version, symbol_type, &versions,
                        info_out)) {
      return true;
    }
  }
  return false;
}

bool ElfMemImage::LookupSymbolByAddress(const void* address,
                                        SymbolInfo* info_out) const {
  const symbol_steps::SymbolTables tables = ElfMemImageTables::Of(*this);
  LookupVersions versions(kTrustingReader, tables);
  const PlainSymbols plain(strsize_, link_base_,
                           CleanVersions(tables, &versions));
  const uint64_t target = AsAddress(address);
  // target - (st_value + relocation), with the relocation folded in.
  const uint64_t unrelocated_target = target - (AsAddress(ehdr_) - link_base_);
  const uint64_t symtab = tables.symtab;
  const uint64_t records_end =
      rules::SymbolRecord(symtab, static_cast<uint32_t>(WalkedSymbols(*this)));
  // The records are walked by address alone: an index beside them would
  // cost the loop a register and an add.
  uint64_t version_record = tables.versym;
  for (uint64_t record = symtab; record != records_end;
       record += sizeof(Elf64_Sym), version_record += sizeof(Elf64_Versym)) {
    const RecordFields sym(record, version_record);
    // Lets through more than AnswersAddress does (an end that wraps past
    // 2^64), so the careful step decides.
    if (__builtin_expect(unrelocated_target - sym.value() >= sym.size() &&
                             plain.ContainsForAddress(sym),
                         1)) {
      continue;
    }
    if (TakeCoveringSymbol(tables, record, target, plain, &versions,
                           info_out)) {
      return true;
    }
  }
  return false;
}

namespace {

// The iterator keeps no cache (its layout is fixed), but the record it holds
// is the previous symbol's after a step of one: when that symbol carries the
// same version index, its version name, found and checked when it was
// resolved, is this one's too, since nothing in the image changes. Other
// symbols take the walk from the head.
class HeldVersions {
 public:
  HeldVersions(const ElfMemImage::SymbolInfo& held, int increment)
      : held_(held), increment_(increment) {}

  template <typename Rules>
  bool Resolve(const TrustingReader& reader,
               const symbol_steps::SymbolTables& tables, uint32_t symbol,
               int index, Rules* rules, uint64_t* name) {
    kept_ = Serves(reader, tables, symbol, index);
    return kept_ || symbol_steps::WalkedVersions().Resolve(
                        reader, tables, symbol, index, rules, name);
  }

  bool kept() const { return kept_; }

 private:
  bool Serves(const TrustingReader& reader,
              const symbol_steps::SymbolTables& tables, uint32_t symbol,
              int index) const {
    if (increment_ != 1 || symbol == 0 ||
        AsAddress(held_.symbol) !=
            rules::SymbolRecord(tables.symtab, symbol - 1)) {
      return false;
    }
    Elf64_Sym previous;
    Elf64_Versym previous_entry = 0;
    (void)rules::ReadSymbol(reader, AsAddress(held_.symbol), &previous);
    (void)rules::ReadVersionEntry(
        reader, rules::VersionEntryRecord(tables.versym, symbol - 1),
        &previous_entry);
    return rules::ConsultsVersion(previous) &&
           rules::VersionIndex(previous_entry) == index;
  }

  const ElfMemImage::SymbolInfo& held_;
  const int increment_;
  bool kept_ = false;
};

}  // namespace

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

// Flattened: Update's steps for a step of one, the version walk included,
// in one body. Left to the inliner, a step is three calls deep and a
// fifth slower.
__attribute__((flatten)) ElfMemImage::SymbolIterator&
ElfMemImage::SymbolIterator::operator++() {
  Update(1);
  return *this;
}

bool ElfMemImage::SymbolIterator::operator==(const SymbolIterator& rhs) const {
  return image_ == rhs.image_ && index_ == rhs.index_;
}

bool ElfMemImage::SymbolIterator::operator!=(const SymbolIterator& rhs) const {
  return !(*this == rhs);
}

void ElfMemImage::SymbolIterator::Update(int increment) {
  const auto* image = static_cast<const ElfMemImage*>(image_);
  ZARNET_RAW_CHECK(image->IsPresent() || increment == 0, "");
  if (!image->IsPresent()) return;
  index_ += increment;
  if (index_ >= image->GetNumSymbols()) {
    index_ = image->GetNumSymbols();
    return;
  }
  ZARNET_RAW_CHECK(index_ >= 0, "index out of range");
  const symbol_steps::SymbolTables tables = ElfMemImageTables::Of(*image);
  FatalRules fatal(tables);
  HeldVersions versions(info_, increment);
  symbol_steps::ImageSymbol read;
  (void)symbol_steps::ReadImageSymbol(kTrustingReader, tables,
                                      static_cast<uint32_t>(index_), &fatal,
                                      &versions, /*want_version=*/true, &read);
  info_.name = AsPointer<char>(tables.strtab + read.sym.st_name);
  if (!versions.kept()) info_.version = VersionText(tables, read.version_name);
  info_.address = AsPointer<void>(read.address);
  info_.symbol = AsPointer<Elf64_Sym>(read.record);
}

}  // namespace debugging_internal
}  // namespace zarnet
