// How ElfMemImage reads one symbol: its record, its version entry and the
// definition that entry names, the strings they point at, and the run-time
// address it gets. Each rule is written once here, over the `Reader` of
// elf_image_tables.h, for every reader of an image's symbols: the view and
// its lookups (a trusting reader, which reports a broken rule as fatal), and
// the bounded check (which reports it as a reason). Addresses are 64-bit
// integers (elf_image_tables::AsAddress). Internal to the library: not
// installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_ELF_ELF_SYMBOL_RULES_H_
#define ZARNET_DEBUGGING_INTERNAL_ELF_ELF_SYMBOL_RULES_H_

#include <elf.h>

#include <cstddef>
#include <cstdint>

#include "debugging/internal/elf/elf_image_tables.h"

namespace zarnet {
namespace debugging_internal {
namespace elf_symbol_rules {

using elf_image_tables::ReadField;

// --- The symbol count and the records.

// The SysV hash table is nbucket, nchain, ...; nchain counts the symbols.
constexpr size_t kNchainOffset = sizeof(Elf64_Word);

// The count as the view gives it, an int: a chain count of 2^31 or more
// comes out negative, and a walk then holds no symbol.
inline int SymbolCount(Elf64_Word nchain) { return static_cast<int>(nchain); }

// Symbol `index` of the table at `symtab`, and its version-table entry.
inline uint64_t SymbolRecord(uint64_t symtab, uint64_t index) {
  return symtab + index * sizeof(Elf64_Sym);
}
inline uint64_t VersionEntryRecord(uint64_t versym, uint64_t index) {
  return versym + index * sizeof(Elf64_Versym);
}

template <typename Reader>
bool ReadSymbol(const Reader& reader, uint64_t record, Elf64_Sym* out) {
  return reader.Read(record, alignof(Elf64_Sym), 0, sizeof(Elf64_Sym), out);
}

template <typename Reader>
bool ReadVersionEntry(const Reader& reader, uint64_t record,
                      Elf64_Versym* out) {
  return ReadField<Elf64_Versym>(reader, record, 0, out);
}

// --- Strings.

// A name (st_name, vda_name) is an offset into the dynamic string table;
// only its start is bounded by DT_STRSZ, the view trusting the NUL.
inline bool StringInTable(uint64_t offset, uint64_t strsz) {
  return offset < strsz;
}

// --- Versions.

// A version-table entry's index; the top bit marks hidden symbols.
constexpr int kVersionIndexMask = 0x7fff;
inline int VersionIndex(Elf64_Versym entry) {
  return entry & kVersionIndexMask;
}
// The hidden bit: a definition that only an exact version finds (readelf's
// "@" rather than "@@").
inline bool VersionHidden(Elf64_Versym entry) {
  return (entry & ~kVersionIndexMask) != 0;
}

// A defined symbol's index names a definition of this image; an undefined
// one's names a needed version, so no definition is consulted for it.
inline bool ConsultsVersion(const Elf64_Sym& sym) {
  return sym.st_shndx != SHN_UNDEF;
}

// The indices that may be looked up in the definition chain: 0 to
// DT_VERDEFNUM, that one included.
inline bool VersionIndexInRange(int64_t index, uint64_t verdefnum) {
  return 0 <= index && static_cast<uint64_t>(index) <= verdefnum;
}

// A definition has its own name and at most the one of its parent.
inline bool EntryCountAccepted(Elf64_Half vd_cnt) {
  return vd_cnt == 1 || vd_cnt == 2;
}

// The first auxiliary record follows the definition directly; vd_aux is
// not trusted.
inline uint64_t FirstAuxRecord(uint64_t definition) {
  return definition + sizeof(Elf64_Verdef);
}

// Where the walk for an index stops on the definition chain.
// Trivial, so that a cache of them costs nothing until it is filled.
struct ChainStop {
  uint64_t record;    // The definition.
  uint32_t position;  // Steps (vd_next) from the chain's head to it; the
                      // check bounds the chain far below 2^32.
  Elf64_Half vd_ndx;  // Its index.
};

template <typename Reader>
bool ReadChainStop(const Reader& reader, uint64_t record, uint32_t position,
                   ChainStop* out) {
  out->record = record;
  out->position = position;
  out->vd_ndx = 0;
  return ReadField<Elf64_Verdef>(reader, record, offsetof(Elf64_Verdef, vd_ndx),
                                 &out->vd_ndx);
}

// From `*stop` on, the first definition whose vd_ndx is at least `index`, or
// the chain's last one. The chain is taken to be in increasing vd_ndx order,
// so the walk stops early; starting from the stop of a smaller index gives
// what the walk from the head gives, since every definition before that
// stop is below the smaller index too.
// A walk given `max_position` fails rather than step past it.
constexpr uint32_t kUnboundedWalk = ~uint32_t{0};

template <typename Reader>
bool WalkVersionChain(const Reader& reader, int index, ChainStop* stop,
                      uint32_t max_position = kUnboundedWalk) {
  // Linkers lay the definitions out at a steady stride. While vd_next
  // agrees with the last stride, the next record's address is taken from
  // that stride rather than from the load, so that the processor runs
  // ahead of the loads on a predicted branch instead of waiting for each.
  Elf64_Word stride = 0;
  while (stop->vd_ndx < index) {
    if (stop->position >= max_position) return false;
    Elf64_Word vd_next = 0;
    if (!ReadField<Elf64_Verdef>(reader, stop->record,
                                 offsetof(Elf64_Verdef, vd_next), &vd_next)) {
      return false;
    }
    if (vd_next == 0) return true;
    if (__builtin_expect(vd_next != stride, 0)) {
      stride = vd_next;
    } else {
      // Hides from the compiler that the two are equal here.
      __asm__ volatile("" : "+r"(stride));
    }
    if (!ReadChainStop(reader, stop->record + stride, stop->position + 1,
                       stop)) {
      return false;
    }
  }
  return true;
}

// The walk found the definition numbered `index`; otherwise there is none.
inline bool StopDefines(const ChainStop& stop, int index) {
  return stop.vd_ndx == index;
}

// Resolving the index whose walk ended at `stop` meets no failed check:
// no definition carries the index, or the one that does has one or two
// entries and a name that starts inside the string table. False when the
// reader refused a read.
template <typename Reader>
bool ResolvesCleanly(const Reader& reader, const ChainStop& stop, int index,
                     uint64_t strsz, bool* clean) {
  *clean = true;
  if (!StopDefines(stop, index)) return true;
  Elf64_Half vd_cnt = 0;
  Elf64_Word vda_name = 0;
  if (!ReadField<Elf64_Verdef>(reader, stop.record,
                               offsetof(Elf64_Verdef, vd_cnt), &vd_cnt) ||
      !ReadField<Elf64_Verdaux>(reader, FirstAuxRecord(stop.record),
                                offsetof(Elf64_Verdaux, vda_name), &vda_name)) {
    return false;
  }
  *clean = EntryCountAccepted(vd_cnt) && StringInTable(vda_name, strsz);
  return true;
}

// A needed version (DT_VERNEED, DT_VERNEEDNUM records, one per file) has
// vn_cnt auxiliary records, each naming one version of that file; its
// vna_other is the version index that symbols carry.
struct NeededVersion {
  uint64_t record = 0;  // The auxiliary record, or 0 when none was found.
  Elf64_Word vna_name = 0;
};

// Calls `visit(record, vna_other, vna_name)` for each auxiliary record,
// following vn_aux, vna_next and vn_next as the file lays them out, at most
// `verneednum` files and vn_cnt records each, until it returns true. False
// when a read failed.
template <typename Reader, typename Visit>
bool VisitNeededVersions(const Reader& reader, uint64_t verneed,
                         uint64_t verneednum, Visit visit) {
  uint64_t file = verneed;
  for (uint64_t n = 0; n < verneednum; ++n) {
    Elf64_Half vn_cnt = 0;
    Elf64_Word vn_aux = 0;
    Elf64_Word vn_next = 0;
    if (!ReadField<Elf64_Verneed>(reader, file, offsetof(Elf64_Verneed, vn_cnt),
                                  &vn_cnt) ||
        !ReadField<Elf64_Verneed>(reader, file, offsetof(Elf64_Verneed, vn_aux),
                                  &vn_aux) ||
        !ReadField<Elf64_Verneed>(reader, file,
                                  offsetof(Elf64_Verneed, vn_next), &vn_next)) {
      return false;
    }
    uint64_t aux = file + vn_aux;
    for (Elf64_Half a = 0; a < vn_cnt; ++a) {
      Elf64_Vernaux vernaux;
      if (!reader.Read(aux, alignof(Elf64_Vernaux), 0, sizeof(vernaux),
                       &vernaux)) {
        return false;
      }
      if (visit(aux, vernaux.vna_other, vernaux.vna_name)) return true;
      if (vernaux.vna_next == 0) break;
      aux += vernaux.vna_next;
    }
    if (vn_next == 0) break;
    file += vn_next;
  }
  return true;
}

// The auxiliary record whose vna_other is `index`; `out->record` stays 0
// when none is.
template <typename Reader>
bool FindNeededVersion(const Reader& reader, uint64_t verneed,
                       uint64_t verneednum, int index, NeededVersion* out) {
  *out = NeededVersion();
  return VisitNeededVersions(
      reader, verneed, verneednum,
      [index, out](uint64_t record, Elf64_Half vna_other, Elf64_Word vna_name) {
        if (vna_other != index) return false;
        out->record = record;
        out->vna_name = vna_name;
        return true;
      });
}

// Version indices below this are remembered by one lookup or check: a word
// of flags, and a bound on the stack it takes. The C library defines about
// 40 versions.
constexpr int kCachedVersions = 64;

// The stops of the walks for version indices below kCachedVersions (and at
// most DT_VERDEFNUM), found by walking the chain forward once, only as far
// as the largest index met. Indices past it take the walk from the head.
template <typename Reader>
class VersionStops {
 public:
  VersionStops(const Reader& reader, uint64_t verdef, uint64_t verdefnum)
      : reader_(reader),
        limit_(verdefnum < kCachedVersions ? static_cast<int>(verdefnum) + 1
                                           : kCachedVersions) {
    // Every vd_ndx is at least 0: the head is the stop for index 0. It is
    // read on the first Find, so that an image whose symbols never consult
    // a version reads no definition.
    stops_[0].record = verdef;
  }
  VersionStops(const VersionStops&) = delete;
  VersionStops& operator=(const VersionStops&) = delete;

  bool Cached(int index) const { return index < limit_; }

  // How many indices from 0 on resolve cleanly (ResolvesCleanly), within
  // the cache: a symbol whose index is below it needs no version check.
  // Its walk takes no more steps than a chain of DT_VERDEFNUM records has:
  // past them the chain is malformed, and the indices that symbols carry
  // are left to their own walks.
  int CleanPrefix(uint64_t strsz) {
    int index = 0;
    for (; index < limit_; ++index) {
      ChainStop stop{};
      bool clean = false;
      if (!Find(index, &stop, static_cast<uint32_t>(limit_ - 1)) ||
          !ResolvesCleanly(reader_, stop, index, strsz, &clean) || !clean) {
        break;
      }
    }
    return index;
  }

  // The steps from the head to the stop for `index`, once a Find or
  // CleanPrefix has reached that index.
  uint64_t Position(int index) const { return stops_[index].position; }

  // The walk's stop for `index` (0 <= index, Cached(index)).
  // `max_position` bounds the walk as WalkVersionChain's does.
  bool Find(int index, ChainStop* out, uint32_t max_position = kUnboundedWalk) {
    if (!head_read_) {
      if (!ReadChainStop(reader_, stops_[0].record, 0, &stops_[0])) {
        return false;
      }
      head_read_ = true;
    }
    if (index <= located_) {
      *out = stops_[index];
      return true;
    }
    // The walk goes on in a local: copied from the array, a stop that was
    // just stored field by field is one wide load that those stores cannot
    // forward to, a stall on every index.
    ChainStop stop = stops_[located_];
    for (; located_ < index; ++located_) {
      if (!WalkVersionChain(reader_, located_ + 1, &stop, max_position)) {
        return false;
      }
      stops_[located_ + 1] = stop;
    }
    *out = stop;
    return true;
  }

 private:
  const Reader& reader_;
  const int limit_;  // At most kCachedVersions.
  bool head_read_ = false;
  int located_ = 0;  // stops_[0..located_] are set.
  ChainStop stops_[kCachedVersions];
};

// For each version index below kCachedVersions, how many auxiliary records
// FindNeededVersion reads for it, found in one walk that answers them all;
// an index past them takes a walk of its own. What a pass over the symbols
// that resolves each index anew costs, counted without paying it per index.
template <typename Reader>
class NeededVersionSteps {
 public:
  NeededVersionSteps(const Reader& reader, uint64_t verneed,
                     uint64_t verneednum)
      : reader_(reader), verneed_(verneed), verneednum_(verneednum) {}
  NeededVersionSteps(const NeededVersionSteps&) = delete;
  NeededVersionSteps& operator=(const NeededVersionSteps&) = delete;

  // False when a read failed.
  bool Steps(int index, uint64_t* steps) {
    if (index >= kCachedVersions) return Walk(index, steps);
    if (!filled_ && !Fill()) return false;
    *steps = steps_[index];
    return true;
  }

 private:
  bool Walk(int index, uint64_t* steps) const {
    *steps = 0;
    return VisitNeededVersions(
        reader_, verneed_, verneednum_,
        [index, steps](uint64_t, Elf64_Half vna_other, Elf64_Word) {
          ++*steps;
          return vna_other == index;
        });
  }

  // An index that no record carries makes the walk read them all.
  bool Fill() {
    uint64_t read = 0;
    uint64_t met = 0;  // Bit i: index i has its record.
    if (!VisitNeededVersions(reader_, verneed_, verneednum_,
                             [&](uint64_t, Elf64_Half vna_other, Elf64_Word) {
                               ++read;
                               if (vna_other < kCachedVersions &&
                                   (met >> vna_other & 1) == 0) {
                                 met |= uint64_t{1} << vna_other;
                                 steps_[vna_other] = read;
                               }
                               return false;
                             })) {
      return false;
    }
    for (int i = 0; i < kCachedVersions; ++i) {
      if ((met >> i & 1) == 0) steps_[i] = read;
    }
    filled_ = true;
    return true;
  }

  const Reader& reader_;
  const uint64_t verneed_;
  const uint64_t verneednum_;
  bool filled_ = false;
  uint64_t steps_[kCachedVersions] = {};
};

// --- Addresses.

// Undefined and reserved-section symbols keep st_value, and so does a
// thread-local one: its value is an offset into each thread's TLS block.
// Every other symbol is relocated.
inline bool KeepsValue(Elf64_Section st_shndx, unsigned char st_info) {
  return st_shndx == SHN_UNDEF || st_shndx >= SHN_LORESERVE ||
         ELF64_ST_TYPE(st_info) == STT_TLS;
}
inline bool KeepsValue(const Elf64_Sym& sym) {
  return KeepsValue(sym.st_shndx, sym.st_info);
}

// A relocated symbol lies above the link base (the first PT_LOAD's p_vaddr).
inline bool AboveLinkBase(Elf64_Addr st_value, Elf64_Addr link_base) {
  return link_base < st_value;
}

inline uint64_t RelocatedAddress(uint64_t base, Elf64_Addr link_base,
                                 Elf64_Addr st_value) {
  return base + (st_value - link_base);
}

// A thread-local symbol's value is an offset, an undefined symbol's value
// no address in this image: neither names the code or data at an address.
inline bool HasAddressRange(const Elf64_Sym& sym) {
  return sym.st_shndx != SHN_UNDEF && ELF64_ST_TYPE(sym.st_info) != STT_TLS;
}

// [start, start + st_size) holds `address`; a symbol of size 0 holds
// nothing.
inline bool SizedRangeHolds(uint64_t start, Elf64_Xword st_size,
                            uint64_t address) {
  return start <= address && address < start + st_size;
}

}  // namespace elf_symbol_rules
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_ELF_ELF_SYMBOL_RULES_H_
