// How a GNU hash table (DT_GNU_HASH) is read, written once for the symbol
// view, which trusts the image, and for its bounded check, which does not.
// Every read goes through a `Reader` as in elf_image_tables.h.
//
// The table is four words (nbuckets, symoffset, bloom_size, bloom_shift),
// bloom_size 64-bit bloom words, nbuckets 32-bit buckets, then one 32-bit
// chain word per hashed symbol from symoffset on. A bucket holds the first
// symbol of its chain (0: empty); a chain word holds that symbol's hash with
// bit 0 replaced by "last of its chain". The SysV table's chains (DT_HASH)
// are read here too. Internal to the library: not installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_ELF_ELF_GNU_HASH_H_
#define ZARNET_DEBUGGING_INTERNAL_ELF_ELF_GNU_HASH_H_

#include <elf.h>

#include <cstddef>
#include <cstdint>

#include "debugging/internal/elf/elf_image_tables.h"

namespace zarnet {
namespace debugging_internal {
namespace elf_gnu_hash {

// The hash of a symbol name: h = h * 33 + c from 5381.
inline uint32_t GnuHash(const char* name) {
  uint32_t h = 5381;
  for (const auto* c = reinterpret_cast<const unsigned char*>(name); *c != 0;
       ++c) {
    h = h * 33 + *c;
  }
  return h;
}

// The SysV hash of a symbol name (DT_HASH), for images without a GNU table.
inline uint32_t SysvHash(const char* name) {
  uint32_t h = 0;
  for (const auto* c = reinterpret_cast<const unsigned char*>(name); *c != 0;
       ++c) {
    h = (h << 4) + *c;
    const uint32_t g = h & 0xf0000000;
    h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// DT_HASH: nbucket, nchain, the buckets, the chains; a chain ends at
// symbol 0 (STN_UNDEF).
struct SysvHashTable {
  uint32_t nbucket = 0;
  uint32_t nchain = 0;
  uint64_t buckets = 0;  // Run-time addresses.
  uint64_t chains = 0;
};

template <typename Reader>
bool ReadSysvHashTable(const Reader& reader, uint64_t hash,
                       SysvHashTable* table) {
  if (!elf_image_tables::ReadField<uint32_t>(reader, hash, 0,
                                             &table->nbucket) ||
      !elf_image_tables::ReadField<uint32_t>(reader, hash, sizeof(uint32_t),
                                             &table->nchain)) {
    return false;
  }
  table->buckets = hash + 2 * sizeof(uint32_t);
  table->chains = table->buckets + uint64_t{table->nbucket} * sizeof(uint32_t);
  return true;
}

// Calls `visit(index)` for each symbol on the chain of `bucket`, in chain
// order, until it returns true: at most `max_steps` symbols, each below
// nchain, so that a chain that loops cannot hang the walk. False where a
// read failed.
template <typename Reader, typename Visit>
bool VisitSysvChain(const Reader& reader, const SysvHashTable& table,
                    uint32_t bucket, uint64_t max_steps, Visit visit) {
  uint32_t index = 0;
  if (!elf_image_tables::ReadField<uint32_t>(
          reader, table.buckets + uint64_t{bucket} * sizeof(uint32_t), 0,
          &index)) {
    return false;
  }
  for (uint64_t steps = 0;
       index != STN_UNDEF && index < table.nchain && steps < max_steps;
       ++steps) {
    if (visit(index)) return true;
    if (!elf_image_tables::ReadField<uint32_t>(
            reader, table.chains + uint64_t{index} * sizeof(uint32_t), 0,
            &index)) {
      return false;
    }
  }
  return true;
}

// The header words and where the three arrays start, as run-time addresses.
struct GnuHashTable {
  uint32_t nbuckets = 0;
  uint32_t symoffset = 0;
  uint32_t bloom_size = 0;
  uint32_t bloom_shift = 0;
  uint64_t bloom = 0;
  uint64_t buckets = 0;
  uint64_t chains = 0;  // The chain word of symbol symoffset.
};

constexpr size_t kHeaderWords = 4;

// Reads the header at `address` and places the arrays behind it.
template <typename Reader>
bool ReadGnuHashTable(const Reader& reader, uint64_t address,
                      GnuHashTable* table) {
  uint32_t words[kHeaderWords];
  if (!reader.Read(address, alignof(uint64_t), 0, sizeof(words), words)) {
    return false;
  }
  table->nbuckets = words[0];
  table->symoffset = words[1];
  table->bloom_size = words[2];
  table->bloom_shift = words[3];
  table->bloom = address + sizeof(words);
  table->buckets = table->bloom + static_cast<uint64_t>(table->bloom_size) * 8;
  table->chains = table->buckets + static_cast<uint64_t>(table->nbuckets) * 4;
  return true;
}

// A table without buckets or bloom words cannot be searched: the bucket is
// a remainder, the bloom word index a mask.
inline bool IsSearchable(const GnuHashTable& table) {
  return table.nbuckets != 0 && table.bloom_size != 0;
}

// False when the bloom filter rules `hash` out: two bits of one 64-bit word
// must be set.
template <typename Reader>
bool ReadBloom(const Reader& reader, const GnuHashTable& table, uint32_t hash,
               bool* may_contain) {
  const uint64_t index = (hash / 64) & (table.bloom_size - 1);
  uint64_t word = 0;
  if (!reader.Read(table.bloom + index * 8, alignof(uint64_t), 0, sizeof(word),
                   &word)) {
    return false;
  }
  // The hash is widened before the shift, as the loader's is: a shift of
  // 32 or more gives 0, not undefined behaviour.
  const uint64_t bits =
      (uint64_t{1} << (hash % 64)) |
      (uint64_t{1} << ((uint64_t{hash} >> (table.bloom_shift & 63)) % 64));
  *may_contain = (word & bits) == bits;
  return true;
}

// The first symbol of bucket `bucket` (< nbuckets); 0 for an empty bucket.
template <typename Reader>
bool ReadBucket(const Reader& reader, const GnuHashTable& table,
                uint32_t bucket, uint32_t* first) {
  return reader.Read(table.buckets + uint64_t{bucket} * 4, alignof(uint32_t), 0,
                     sizeof(*first), first);
}

// The chain word of symbol `index` (>= symoffset).
template <typename Reader>
bool ReadChainWord(const Reader& reader, const GnuHashTable& table,
                   uint32_t index, uint32_t* word) {
  return reader.Read(table.chains + uint64_t{index - table.symoffset} * 4,
                     alignof(uint32_t), 0, sizeof(*word), word);
}

// A bucket below symoffset would name a chain word before the array; such a
// bucket is read as empty.
inline bool StartsChain(const GnuHashTable& table, uint32_t first) {
  return first != 0 && first >= table.symoffset;
}

// The highest first symbol of any bucket, or 0 when every bucket is empty.
template <typename Reader>
bool ReadLastChainStart(const Reader& reader, const GnuHashTable& table,
                        uint32_t* last_start) {
  *last_start = 0;
  for (uint32_t b = 0; b < table.nbuckets; ++b) {
    uint32_t first = 0;
    if (!ReadBucket(reader, table, b, &first)) return false;
    if (StartsChain(table, first) && first > *last_start) *last_start = first;
  }
  return true;
}

// The number of symbols: one past the end of the chain that starts last,
// or symoffset when every bucket is empty. Chains are read word by word, so
// a bounded reader stops one that runs out of its memory; `*failed_index`
// then names the symbol whose chain word could not be read. A count that
// would pass 2^32 fails the same way.
template <typename Reader>
bool CountSymbols(const Reader& reader, const GnuHashTable& table,
                  uint32_t* count, uint64_t* failed_index) {
  uint32_t index = 0;
  *failed_index = 0;
  if (!ReadLastChainStart(reader, table, &index)) return false;
  if (index == 0) {
    *count = table.symoffset;
    return true;
  }
  for (;; ++index) {
    uint32_t word = 0;
    if (!ReadChainWord(reader, table, index, &word) || index == UINT32_MAX) {
      *failed_index = index;
      return false;
    }
    if ((word & 1) != 0) break;
  }
  *count = index + 1;
  return true;
}

// Whether the chains, bucket by bucket, are one run over every symbol from
// symoffset to `count` (as linkers lay them out), so that a pass over all
// hashed symbols may read them in table order without the chain words:
// there is a chain, the non-empty buckets start at increasing symbols
// below `count`, the first at symoffset, each chain but the first ends
// just before its bucket's start, and no other chain ends before the last
// symbol. A count taken from DT_HASH may cut the last chain, or fall short
// of symoffset: the walk stops at the count, and so does the run.
template <typename Reader>
bool ReadChainsAreOneRun(const Reader& reader, const GnuHashTable& table,
                         uint32_t count, bool* one_run) {
  *one_run = false;
  uint32_t previous = 0;
  uint64_t chains = 0;
  for (uint32_t b = 0; b < table.nbuckets; ++b) {
    uint32_t first = 0;
    if (!ReadBucket(reader, table, b, &first)) return false;
    if (!StartsChain(table, first)) continue;
    if (previous == 0 ? first != table.symoffset : first <= previous) {
      return true;
    }
    if (previous != 0) {
      uint32_t word = 0;
      if (!ReadChainWord(reader, table, first - 1, &word)) return false;
      if ((word & 1) == 0) return true;
    }
    previous = first;
    ++chains;
  }
  if (chains == 0 || previous >= count) return true;
  uint64_t ends = 0;
  for (uint32_t index = table.symoffset; index + 1 < count; ++index) {
    uint32_t word = 0;
    if (!ReadChainWord(reader, table, index, &word)) return false;
    ends += word & 1;
  }
  *one_run = ends == chains - 1;
  return true;
}

// Whether the hash in `word`, the chain word of a chain's first symbol,
// names `bucket`: bit 0 of the hash is lost to the end mark, so either value
// of it will do. A linker puts every symbol in the bucket its hash names.
inline bool HashNamesBucket(const GnuHashTable& table, uint32_t word,
                            uint32_t bucket) {
  return (word & ~1u) % table.nbuckets == bucket ||
         (word | 1u) % table.nbuckets == bucket;
}

constexpr uint32_t kNoBucket = ~uint32_t{0};

// The buckets whose first symbol is hashed (at symoffset or above, below
// `count`) and whose hash does not name them, in bucket order. A pass in
// table order finds the buckets that name their own first symbol through
// that symbol's hash; these others it meets through this cursor, which it
// can follow in one pass only while their first symbols do not decrease.
template <typename Reader>
class StrayBuckets {
 public:
  StrayBuckets(const Reader& reader, const GnuHashTable& table, uint32_t count)
      : reader_(reader), table_(table), count_(count) {}

  // The current stray bucket (kNoBucket past the last) and its first symbol.
  uint32_t bucket() const { return bucket_; }
  uint32_t first() const { return first_; }

  // Moves to the next stray bucket; false when a read failed.
  bool Next() {
    for (uint32_t b = bucket_ + 1; b < table_.nbuckets; ++b) {
      uint32_t head = 0;
      if (!ReadBucket(reader_, table_, b, &head)) return false;
      if (!StartsChain(table_, head) || head >= count_) continue;
      uint32_t word = 0;
      if (!ReadChainWord(reader_, table_, head, &word)) return false;
      if (HashNamesBucket(table_, word, b)) continue;
      bucket_ = b;
      first_ = head;
      return true;
    }
    bucket_ = kNoBucket;
    return true;
  }

 private:
  const Reader& reader_;
  const GnuHashTable& table_;
  const uint32_t count_;
  uint32_t bucket_ = kNoBucket;  // Next() wraps it to bucket 0.
  uint32_t first_ = 0;
};

// Whether VisitReachedSymbols can pass over the table: the stray buckets'
// first symbols do not decrease. Reads every bucket and, for each first
// symbol below `count`, its chain word.
template <typename Reader>
bool ReadStraysAreInOrder(const Reader& reader, const GnuHashTable& table,
                          uint32_t count, bool* in_order) {
  *in_order = true;
  StrayBuckets<Reader> strays(reader, table, count);
  uint32_t previous = 0;
  for (;;) {
    if (!strays.Next()) return false;
    if (strays.bucket() == kNoBucket) return true;
    if (strays.first() < previous) {
      *in_order = false;
      return true;
    }
    previous = strays.first();
  }
}

// Calls `visit(index, bucket)` for every symbol from symoffset to `count`
// that a bucket's chain reaches, in table order, where `bucket` is the
// first bucket whose chain reaches it: a walk bucket by bucket meets the
// symbols in the order of (bucket, index), each for the first time. A
// chain runs from its bucket's first symbol to the next end mark, so a
// symbol is reached from the buckets that start between the previous end
// mark and it. The pass reads each chain word once, once more for each
// bucket that starts there, the two buckets that each symbol's hash names,
// and every bucket once more: a table whose buckets all start one long
// chain costs what a table of short chains costs.
// `*in_order` is false, and the pass stops, when the stray buckets are not
// in order (ReadStraysAreInOrder): the pass cannot tell then which bucket
// reaches a symbol first. False when a read failed.
template <typename Reader, typename Visit>
bool VisitReachedSymbols(const Reader& reader, const GnuHashTable& table,
                         uint32_t count, Visit visit, bool* in_order) {
  *in_order = true;
  StrayBuckets<Reader> strays(reader, table, count);
  if (!strays.Next()) return false;
  uint32_t reaching = kNoBucket;  // The first bucket reaching this chain.
  for (uint32_t index = table.symoffset; index < count; ++index) {
    uint32_t word = 0;
    if (!ReadChainWord(reader, table, index, &word)) return false;
    if (index != 0) {
      for (const uint32_t named :
           {(word & ~1u) % table.nbuckets, (word | 1u) % table.nbuckets}) {
        uint32_t first = 0;
        if (!ReadBucket(reader, table, named, &first)) return false;
        if (first == index && named < reaching) reaching = named;
      }
    }
    while (strays.bucket() != kNoBucket && strays.first() == index) {
      if (strays.bucket() < reaching) reaching = strays.bucket();
      if (!strays.Next()) return false;
      if (strays.bucket() != kNoBucket && strays.first() < index) {
        *in_order = false;
        return true;
      }
    }
    if (reaching != kNoBucket) visit(index, reaching);
    if ((word & 1) != 0) reaching = kNoBucket;
  }
  return true;
}

}  // namespace elf_gnu_hash
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_ELF_ELF_GNU_HASH_H_
