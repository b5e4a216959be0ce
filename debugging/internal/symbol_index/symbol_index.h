// One object's function symbols as an index that names an address with two
// binary searches, built by Refresh() and read by signal handlers from the
// arena.
//
// The rule: among the defined STT_FUNC and STT_GNU_IFUNC symbols, one of
// start S and size Z covers an address A when S <= A < S + Z, or A == S
// for Z == 0; the covering one with the highest S wins; among equal starts
// STB_GLOBAL before STB_WEAK before STB_LOCAL, then the first in table
// order.
//
// Which symbol wins is a step function of the address, and the builder
// computes its steps with a sweep. A step begins either at a symbol's start
// (the best symbol of that start always wins there, having the highest
// start) or where a symbol ends and an enclosing one wins again (a
// "resume"); a step with no winner begins where its predecessor's winner
// ends. So the index keeps:
//
//   records, sorted by start: the best symbol of each distinct start, then
//     the aliases that win only where a better alias of the same start has
//     ended: start and size (as offsets from the lowest start) and the
//     offset of "name\0" in the string pool, followed there by
//     "demangled\0" when it has a demangling; 12 bytes each;
//   resumes, sorted: where a symbol ended and which record wins from there;
//     8 bytes each, at most one per record (one per symbol end).
//
// A lookup takes the last record start and the last resume at or below the
// address; the later of the two names the winner, which covers the address
// unless the address lies past its end (then no symbol does: any symbol
// that covered would have made a resume there). A start's record says
// whether any resume lies before the next start; most do not, and their
// lookups skip the resumes. Each of the two sorted arrays has a guide: the
// keys are cut into buckets of 2^shift addresses, and the guide gives the
// number of keys below each bucket, so that a search reads only its
// bucket's keys (a few steps of a binary search, and few cache lines,
// where a whole search over 35,000 starts would touch 16). The starts'
// guide has a word per start where resumes are few (fewer than a quarter
// of the starts, as in every object seen), per two starts otherwise; the
// resumes' a word per four. So a record costs about 16 bytes, at most 23,
// plus its names. Symbols that win nowhere are not kept.
//
// Block layout (32-bit words unless said):
//   [0] kMagic, [1] starts, [2] records, [3] resumes, [4] pool bytes,
//   [5] the guides' shifts (bits 0-7 the starts', 8-15 the resumes'),
//   [6..7] base (64-bit link-time address of offset 0),
//   record_start[records], {record_size, record_name}[records] (bit 31 of
//   record_name: a resume follows the start before the next one; bit 30:
//   the name has a demangling; bits 0-29: the name's offset),
//   resume_from[resumes], resume_record[resumes],
//   start_guide[starts / StartsPerBucket() + 2],
//   resume_guide[resumes / 4 + 2],
//   pool (8-byte padded).
// Private to the library.
#ifndef ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_SYMBOL_INDEX_H_
#define ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_SYMBOL_INDEX_H_

#include <cstddef>
#include <cstdint>

#include "debugging/internal/symbol_files/function_symbols.h"
#include "debugging/internal/symbol_index/demangle.h"
#include "debugging/internal/symbol_index/index_lookup.h"
#include "debugging/internal/symbol_index/scratch.h"
#include "debugging/internal/symbol_index/symbol_arena.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

using symbol_files::FunctionSymbol;
using symbol_files::FunctionSymbolSink;

// Collects one object's symbols from a source and writes its index. Its
// memory is mapped, not taken from the heap; demangling is the C++
// runtime's and allocates. It belongs to Refresh(), never to a handler.
class IndexBuilder {
 public:
  IndexBuilder() = default;
  IndexBuilder(const IndexBuilder&) = delete;
  IndexBuilder& operator=(const IndexBuilder&) = delete;

  // A FunctionSymbolSink over an IndexBuilder: takes the defined function
  // symbols, skips the others; false once memory ran out.
  static bool Sink(const FunctionSymbol& symbol, void* builder);

  // Computes the steps and writes the block into `arena`: false, with
  // nothing kept, when memory ran out, the symbols span 4 GiB or more, or
  // the block does not fit in the arena. Demangles the winners' "_Z" names
  // through `demangler`.
  bool Write(SymbolArena* arena, const Demangler& demangler, IndexRef* ref);

  uint32_t num_symbols() const { return count_; }
  // Of the last Write(): starts, records and resumes.
  uint32_t num_starts() const { return num_starts_; }
  uint32_t num_records() const { return num_records_; }
  uint32_t num_resumes() const { return num_resumes_; }

 private:
  struct Candidate {
    uint64_t start;
    uint64_t end;  // start + size, or start + 1 for size 0.
    uint64_t size;
    uint64_t name;  // Offset in names_.
    uint32_t order;
    uint32_t rank;  // Of the binding: global, weak, local, others.
  };
  struct Resume {
    uint64_t from;
    uint32_t candidate;
  };
  // The sweep's result: records[i] is the candidate of record i (the first
  // `num_starts` in start order), resumes in address order.
  struct Steps {
    Scratch records;  // uint32_t
    uint32_t num_starts = 0;
    uint32_t num_records = 0;
    Scratch resumes;  // Resume
    uint32_t num_resumes = 0;
    Scratch record_of;  // uint32_t per candidate: its record, or none.
  };
  // Each record's name cut to fit and its demangling, one after the other.
  struct Pool {
    Scratch bytes;
    uint64_t size = 0;
    Scratch name_at;  // uint32_t per record: its name word.
  };

  bool Add(const FunctionSymbol& symbol);
  bool ComputeSteps(Steps* steps);
  void Sweep(const uint32_t* by_end, uint32_t* heap, Steps* steps) const;
  bool BuildPool(const Steps& steps, const Demangler& demangler,
                 Pool* pool) const;
  bool WriteBlock(const Steps& steps, SymbolArena* arena,
                  const Demangler& demangler, IndexRef* ref);

  Scratch candidates_;  // Candidate
  uint32_t count_ = 0;
  Scratch names_;
  uint64_t names_bytes_ = 0;
  bool failed_ = false;
  uint32_t num_starts_ = 0;
  uint32_t num_records_ = 0;
  uint32_t num_resumes_ = 0;
};

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_SYMBOL_INDEX_H_
