// The index's rule over made-up symbol tables: a table of cases (nested,
// aliases of each binding, size 0, overlaps, gaps) and random tables
// against a plain model of the rule; and what a reader meets in the arena
// after a block was given back.
#include "debugging/internal/symbol_index/symbol_index.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "debugging/internal/symbol_index/symbol_arena.h"
#include "testing/elf_image_builder.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {
namespace {

// Feeds made-up symbols through IndexBuilder into a SymbolArena and checks what LookupIndex()
// reads back. A symbol is a function unless a case sets another type, and its position in the
// vector stands for its table order. IndexFixture builds once, in its constructor, and keeps the
// arena and the reference, so that tests can look up addresses, free the block or try other
// references. ModelName() answers the same question by a scan of the vector, and the random tests
// compare the two address by address. The arena's string copying is tested by itself, without an
// index.
struct Symbol {
  uint64_t start;
  uint64_t size;
  unsigned char binding;
  std::string name;
  unsigned char type = STT_FUNC;
};

// What the index answers: the winner's name, or "" for none.
struct Answer {
  std::string name;
  uint64_t start = 0;
  uint64_t size = 0;
};

// The constructor does the whole build and does not fail by itself: a test has to check written()
// before it trusts a lookup.
class IndexFixture {
 public:
  explicit IndexFixture(const std::vector<Symbol>& symbols,
                        uint64_t arena_bytes = 1 << 20)
      : arena_(SymbolArena::Create(arena_bytes)) {
    // Counts up in the order of the vector; among aliases of equal binding the lower number wins.
    uint32_t order = 0;
    for (const Symbol& symbol : symbols) {
      // The name pointer leads into `symbols`, which the caller keeps alive until the constructor,
      // and so Write(), is done.
      const FunctionSymbol function = {
          symbol.start, symbol.size,         symbol.binding,    symbol.type,
          order++,      symbol.name.c_str(), symbol.name.size()};
      // Symbols that are not functions are passed in too, so that leaving them out is the index's
      // work and not the fixture's.
      IndexBuilder::Sink(function, &builder_);
    }
    written_ = builder_.Write(arena_, Demangler(/*enabled=*/true), &ref_);
  }

  bool written() const { return written_; }
  const IndexBuilder& builder() const { return builder_; }
  SymbolArena* arena() const { return arena_; }
  const IndexRef& ref() const { return ref_; }

  // Fills `answer` only for kFound; with another result it keeps what it held before.
  IndexLookup Lookup(uint64_t address, Answer* answer) const {
    // One byte more than the longest name, for the terminator.
    char name[kMaxNameBytes + 1];
    char demangled[kMaxNameBytes + 1];
    IndexHit hit = {};
    const IndexLookup result = LookupIndex(*arena_, ref_, address, &hit, name,
                                           demangled, sizeof(name));
    if (result == IndexLookup::kFound) *answer = {name, hit.start, hit.size};
    return result;
  }

  // Gives "" both when no function covers the address and when the index cannot be read. Tests
  // that must tell these apart call Lookup().
  std::string NameAt(uint64_t address) const {
    Answer answer;
    return Lookup(address, &answer) == IndexLookup::kFound ? answer.name : "";
  }

 private:
  SymbolArena* arena_;  // Never unmapped, as in the library.
  IndexBuilder builder_;
  IndexRef ref_ = {0, 0};
  bool written_ = false;
};

// The rule, written plainly: every symbol checked, the best kept.
std::string ModelName(const std::vector<Symbol>& symbols, uint64_t address) {
  const Symbol* best = nullptr;
  const auto rank = [](unsigned char binding) {
    return binding == STB_GLOBAL ? 0 : binding == STB_WEAK ? 1 : 2;
  };
  for (const Symbol& s : symbols) {
    if (s.type != STT_FUNC && s.type != STT_GNU_IFUNC) continue;
    // A size of 0 covers the start alone. Otherwise the distance from the start is compared with
    // the size, which cannot overflow as start + size could.
    const bool covers = s.size == 0
                            ? address == s.start
                            : address >= s.start && address - s.start < s.size;
    if (!covers) continue;
    // A later start beats an earlier one; at equal starts only a strictly better rank replaces the
    // current best, so the first in the table stays.
    if (best == nullptr || s.start > best->start ||
        (s.start == best->start && rank(s.binding) < rank(best->binding))) {
      best = &s;
    }
  }
  return best == nullptr ? "" : best->name;
}

// One table of symbols with addresses to ask for, chosen at the edges: a start, a last byte and
// the byte after it.
struct RuleCase {
  const char* what;
  std::vector<Symbol> symbols;
  std::vector<std::pair<uint64_t, const char*>> answers;  // address, name
};

// An empty name means that no function covers the address. Two cases to trace: "short" covers 0x10
// to 0x13, so "long", which starts at the same address, takes over at 0x14 and ends at 0x2f. "mid"
// (0x110 + 0x20) and "inner" (0x120 + 0x10) both end at 0x130, so the answer there goes straight
// back to "outer".
const RuleCase kRuleCases[] = {
    {"disjoint with gaps",
     {{0x1000, 0x10, STB_GLOBAL, "a"}, {0x1020, 0x10, STB_GLOBAL, "b"}},
     {{0xfff, ""},
      {0x1000, "a"},
      {0x100f, "a"},
      {0x1010, ""},
      {0x1020, "b"},
      {0x1030, ""}}},
    {"a big function encloses a later small one that ends before pc",
     {{0x1000, 0x100, STB_GLOBAL, "outer"}, {0x1010, 0x10, STB_LOCAL, "inner"}},
     {{0x1008, "outer"},
      {0x1010, "inner"},
      {0x101f, "inner"},
      {0x1020, "outer"},
      {0x10ff, "outer"},
      {0x1100, ""}}},
    {"three levels, the middle one resumed and then the outer",
     {{0x100, 0x100, STB_LOCAL, "l1"},
      {0x110, 0x40, STB_LOCAL, "l2"},
      {0x120, 0x8, STB_LOCAL, "l3"}},
     {{0x121, "l3"}, {0x128, "l2"}, {0x14f, "l2"}, {0x150, "l1"}, {0x200, ""}}},
    {"aliases: global before weak before local, whatever the table order",
     {{0x10, 0x10, STB_LOCAL, "local"},
      {0x10, 0x10, STB_WEAK, "weak"},
      {0x10, 0x10, STB_GLOBAL, "global"},
      {0x30, 0x10, STB_LOCAL, "local2"},
      {0x30, 0x10, STB_WEAK, "weak2"}},
     {{0x10, "global"}, {0x1f, "global"}, {0x30, "weak2"}, {0x3f, "weak2"}}},
    {"aliases of one binding: the first in table order",
     {{0x10, 0x10, STB_GLOBAL, "first"}, {0x10, 0x10, STB_GLOBAL, "second"}},
     {{0x15, "first"}}},
    {"a better alias that is shorter gives way to a longer one",
     {{0x10, 0x4, STB_GLOBAL, "short"}, {0x10, 0x20, STB_LOCAL, "long"}},
     {{0x13, "short"}, {0x14, "long"}, {0x2f, "long"}, {0x30, ""}}},
    {"size 0 covers its start only, and wins there over an enclosing one",
     {{0x100, 0x100, STB_GLOBAL, "outer"}, {0x180, 0, STB_GLOBAL, "label"}},
     {{0x17f, "outer"}, {0x180, "label"}, {0x181, "outer"}}},
    {"size 0 alone",
     {{0x100, 0, STB_GLOBAL, "zero"}},
     {{0xff, ""}, {0x100, "zero"}, {0x101, ""}}},
    {"overlapping, not nested: the later start wins to its end",
     {{0x100, 0x20, STB_GLOBAL, "first"}, {0x110, 0x20, STB_GLOBAL, "second"}},
     {{0x10f, "first"}, {0x110, "second"}, {0x12f, "second"}, {0x130, ""}}},
    {"objects and undefined types take no part",
     {{0x100, 0x100, STB_GLOBAL, "function"},
      {0x120, 0x10, STB_GLOBAL, "data", STT_OBJECT},
      {0x140, 0x10, STB_GLOBAL, "ifunc", STT_GNU_IFUNC}},
     {{0x125, "function"}, {0x145, "ifunc"}, {0x150, "function"}}},
    {"two inner functions end at one address",
     {{0x100, 0x100, STB_GLOBAL, "outer"},
      {0x110, 0x20, STB_GLOBAL, "mid"},
      {0x120, 0x10, STB_GLOBAL, "inner"}},
     {{0x12f, "inner"}, {0x130, "outer"}}},
};

TEST(SymbolIndexTest, NamesByTheRule) {
  for (const RuleCase& rule : kRuleCases) {
    SCOPED_TRACE(rule.what);
    const IndexFixture index(rule.symbols);
    ASSERT_TRUE(index.written());
    for (const auto& [address, name] : rule.answers) {
      EXPECT_EQ(index.NameAt(address), name) << std::hex << address;
      // The model is held to the same written answers, which gives the random tests below a model
      // that has itself been checked.
      EXPECT_EQ(ModelName(rule.symbols, address), name) << std::hex << address;
    }
  }
}

TEST(SymbolIndexTest, RandomTablesAgreeWithThePlainRule) {
  // The fixed seed gives the same tables on every run, so a failing table number can be met again.
  std::mt19937_64 random(20270102);
  for (int table = 0; table < 300; ++table) {
    std::vector<Symbol> symbols;
    const int count = 1 + static_cast<int>(random() % 40);
    const unsigned char bindings[] = {STB_GLOBAL, STB_WEAK, STB_LOCAL};
    for (int i = 0; i < count; ++i) {
      // Up to 40 symbols share 256 possible starts and reach up to 95 bytes, so equal starts,
      // nesting and partial overlaps are frequent.
      const uint64_t start = 0x400000 + random() % 256;
      const uint64_t size = random() % 4 == 0 ? 0 : random() % 96;
      symbols.push_back(
          {start, size, bindings[random() % 3],
           elf_testing::NumberedName("s", static_cast<unsigned long>(i)),
           static_cast<unsigned char>(random() % 10 == 0 ? STT_OBJECT
                                                         : STT_FUNC)});
    }
    const IndexFixture index(symbols);
    bool any_function = false;
    // Now and then a small table holds objects only; there is nothing to index then, and Write()
    // is expected to return false.
    for (const Symbol& s : symbols) any_function |= s.type == STT_FUNC;
    ASSERT_EQ(index.written(), any_function);
    if (!any_function) continue;
    // No more ranges are resumed than there are records.
    EXPECT_LE(index.builder().num_resumes(), index.builder().num_records());
    // The scan begins 16 bytes before the lowest start. The last byte that can be covered lies
    // below 0x400000 + 255 + 95, that is + 350, so the end at + 400 takes in the gap behind it.
    for (uint64_t address = 0x3ffff0; address < 0x400000 + 400; ++address) {
      ASSERT_EQ(index.NameAt(address), ModelName(symbols, address))
          << "table " << table << " address " << std::hex << address;
    }
  }
}

// Starts crowded into a few of the guide's buckets and spread thinly over
// the others (gaps up to 64 MiB), with nested symbols for resumes: every
// bucket boundary a search may be bounded by wrongly lies among them.
TEST(SymbolIndexTest, CrowdedAndSparseStartsAgreeWithThePlainRule) {
  // Fixed as well, so that the layouts come out the same on every run.
  std::mt19937_64 random(20270311);
  const struct {
    const char* what;
    int crowded;       // Symbols a few bytes apart.
    int sparse;        // Symbols far apart.
    // The widest layout has 40 gaps of about 64 MiB at most, under 2.7 GB together. That stays
    // below the 4 GiB span at which an index is refused.
    uint64_t max_gap;  // Between sparse ones.
  } kLayouts[] = {{"one crowd, far neighbours", 1500, 40, uint64_t{1} << 26},
                  {"crowds between wide gaps", 300, 300, 1 << 20},
                  {"no crowd", 0, 600, 1 << 12}};
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.what);
    std::vector<Symbol> symbols;
    uint64_t at = 0x10000;
    // Names number the symbols in the order they are added, so a wrong answer tells which symbol
    // was taken.
    const auto add = [&](uint64_t start, uint64_t size) {
      symbols.push_back({start, size, STB_GLOBAL,
                         elf_testing::NumberedName("f", symbols.size())});
    };
    for (int i = 0; i < layout.sparse; ++i) {
      // `at` only grows, so the symbols are added in the order of their starts.
      at += 16 + random() % layout.max_gap;
      add(at, 16 + random() % 64);
      // The crowd goes in after the middle sparse symbol, which leaves wide gaps on both sides of
      // it.
      if (i == layout.sparse / 2) {
        for (int j = 0; j < layout.crowded; ++j) {
          // Crowded starts are 1 to 8 bytes apart, so a symbol of 40 bytes encloses at least the
          // next four starts.
          at += 1 + random() % 8;
          // A few enclose the next ones: a resume where they end.
          add(at, random() % 16 == 0 ? 40 : 1 + random() % 4);
        }
      }
    }
    const IndexFixture index(symbols);
    ASSERT_TRUE(index.written());
    std::vector<uint64_t> addresses;
    for (const Symbol& symbol : symbols) {
      // The byte before, the first, the last and the one after. Sizes here are at least 1, so size
      // - 1 does not wrap.
      for (const uint64_t address :
           {symbol.start - 1, symbol.start, symbol.start + symbol.size - 1,
            symbol.start + symbol.size}) {
        addresses.push_back(address);
      }
    }
    for (int i = 0; i < 1000; ++i) {
      // Random addresses reach up to 0xff past the last start, beyond the largest size of 79, so
      // the gap after the last symbol is asked for too.
      addresses.push_back(0x10000 + random() % (at + 0x100 - 0x10000));
    }
    for (const uint64_t address : addresses) {
      ASSERT_EQ(index.NameAt(address), ModelName(symbols, address))
          << std::hex << address;
    }
  }
}

TEST(SymbolIndexTest, AnswersCarryStartSizeAndNamesCutToFit) {
  // Longer than kMaxNameBytes, so the stored name has to be cut.
  const std::string long_name(400, 'x');
  const IndexFixture index({{0x2000, 0x40, STB_GLOBAL, "_ZN5outer5innerEi"},
                            {0x3000, 0, STB_GLOBAL, long_name},
                            {0x4000, 8, STB_GLOBAL, "_Znot_a_mangling"},
                            {0x5000, 8, STB_GLOBAL, "plain"}});
  ASSERT_TRUE(index.written());
  char name[kMaxNameBytes + 1];
  char demangled[kMaxNameBytes + 1];
  IndexHit hit = {};
  // The address lies 0x10 into the function; the hit reports the function's start, not the address
  // asked for.
  ASSERT_EQ(LookupIndex(*index.arena(), index.ref(), 0x2010, &hit, name,
                        demangled, sizeof(name)),
            IndexLookup::kFound);
  EXPECT_EQ(hit.start, 0x2000u);
  EXPECT_EQ(hit.size, 0x40u);
  EXPECT_STREQ(name, "_ZN5outer5innerEi");
  EXPECT_STREQ(demangled, "outer::inner(int)");

  ASSERT_EQ(LookupIndex(*index.arena(), index.ref(), 0x3000, &hit, name,
                        demangled, sizeof(name)),
            IndexLookup::kFound);
  EXPECT_EQ(std::string(name), long_name.substr(0, kMaxNameBytes));
  EXPECT_STREQ(demangled, "");
  // A smaller answer buffer cuts again, still terminated.
  char small[8];
  char small_demangled[8];
  ASSERT_EQ(LookupIndex(*index.arena(), index.ref(), 0x2000, &hit, small,
                        small_demangled, sizeof(small)),
            IndexLookup::kFound);
  // Eight bytes hold seven characters and the terminator. The two names are cut separately: the
  // demangled one is shortened from its own full text, not made from the cut mangled name.
  EXPECT_STREQ(small, "_ZN5out");
  EXPECT_STREQ(small_demangled, "outer::");
  // The first has the _Z prefix but is no valid mangling, the second has no prefix; both leave the
  // demangled name empty.
  for (uint64_t address : {0x4000, 0x5000}) {
    ASSERT_EQ(LookupIndex(*index.arena(), index.ref(), address, &hit, name,
                          demangled, sizeof(name)),
              IndexLookup::kFound);
    EXPECT_STREQ(demangled, "") << name;
  }
}

// The arena copies a word at a time from aligned loads: every alignment of
// the string, lengths about a word's bounds, buffers that cut, and a
// string that runs into the arena's end (read as zeros there).
TEST(ArenaReaderTest, CopiesStringsAtEveryAlignmentCutToFit) {
  SymbolArena* arena = SymbolArena::Create(4096);
  ASSERT_NE(arena, nullptr);
  uint64_t block = 0;
  // The block takes the whole arena, so the block's end is also the arena's end, which the last
  // checks need.
  ASSERT_TRUE(arena->Allocate(4096, &block));
  // Filled with a letter instead of zeros: a copy that missed the terminator would run on into
  // visible characters.
  std::vector<char> bytes(4096, 'z');
  const ArenaReader reader = arena->reader();
  for (size_t alignment = 0; alignment < 8; ++alignment) {
    for (size_t length : {0, 1, 6, 7, 8, 9, 15, 16, 17, 40, 255}) {
      // The letter follows from the length, 8 giving 'i' for instance. None of these lengths gives
      // 'z', so text and filler stay distinct.
      const std::string text(length, static_cast<char>('a' + length % 26));
      const uint64_t at = 1024 + alignment;
      // The extra byte is the terminator from c_str().
      std::memcpy(bytes.data() + at, text.c_str(), length + 1);
      arena->StoreWords(block, bytes.data(), bytes.size());
      for (size_t size : {1, 7, 8, 9, 16, 256}) {
        SCOPED_TRACE(testing::Message() << "alignment " << alignment
                                        << " length " << length << " size "
                                        << size);
        std::vector<char> out(size + 8, '#');
        // The result is the offset just after the stored terminator, even when the copy was cut: a
        // string of 40 read into 8 bytes still returns its start + 41.
        EXPECT_EQ(reader.CopyString(block + at, out.data(), size),
                  block + at + length + 1);
        // A size of 1 leaves room for the terminator only and gives an empty string.
        EXPECT_EQ(std::string(out.data()), text.substr(0, size - 1));
        EXPECT_EQ(out[size], '#');  // Nothing written past `size`.
      }
      // Puts the filler back over the text and its terminator, so that no old NUL ends a string in
      // a later pass.
      std::memset(bytes.data() + at, 'z', length + 1);
    }
  }
  // No NUL before the arena's end: cut there, never read past it.
  std::memset(bytes.data(), 'y', bytes.size());
  arena->StoreWords(block, bytes.data(), bytes.size());
  char out[ArenaReader::kMaxStringBytes];
  // Five bytes are left before the end. They are copied, and the zeros read after them end the
  // string.
  reader.CopyString(block + 4096 - 5, out, sizeof(out));
  EXPECT_STREQ(out, "yyyyy");
  // None within the longest string: cut to it.
  reader.CopyString(block + 3, out, sizeof(out));
  EXPECT_EQ(std::string(out), std::string(sizeof(out) - 1, 'y'));
}

TEST(SymbolIndexTest, AnIndexThatDoesNotFitIsNotWritten) {
  std::vector<Symbol> symbols;
  for (int i = 0; i < 1000; ++i) {
    symbols.push_back({0x1000 + 16 * uint64_t(i), 16, STB_GLOBAL,
                       elf_testing::NumberedName(
                           "function_", static_cast<unsigned long>(i))});
  }
  // A thousand symbols need far more than 4096 bytes: their names alone take over 10000.
  const IndexFixture small(symbols, 4096);
  EXPECT_FALSE(small.written());
  // A build that fails must not leave a part of its block allocated.
  EXPECT_EQ(small.arena()->used_bytes(), 0u);
  const IndexFixture big(symbols);
  ASSERT_TRUE(big.written());
  // Records, their guide and names only: 16 bytes a symbol, no resumes
  // among disjoint functions, and no demangling of C names.
  EXPECT_EQ(big.builder().num_records(), 1000u);
  EXPECT_EQ(big.builder().num_resumes(), 0u);
  // The bound comes to 32 + 30000 + 16 = 30048 bytes for the thousand symbols.
  EXPECT_LE(big.ref().bytes, 32 + 1000 * (12 + 4 + 14) + 16);
}

TEST(SymbolIndexTest, SymbolsSpanningFourGigabytesAreNotIndexed) {
  // The starts are exactly 2^32 apart, the smallest distance that 32 bits cannot hold.
  const IndexFixture index(
      {{0x1000, 0x10, STB_GLOBAL, "low"},
       {0x1000 + (uint64_t{1} << 32), 0x10, STB_GLOBAL, "high"}});
  EXPECT_FALSE(index.written());
}

TEST(SymbolIndexTest, AFreedBlockReadsAsUnreadableNeverFaults) {
  std::vector<Symbol> symbols;
  for (int i = 0; i < 2000; ++i) {
    symbols.push_back({0x1000 + 16 * uint64_t(i), 16, STB_GLOBAL,
                       elf_testing::NumberedName(
                           "function_", static_cast<unsigned long>(i))});
  }
  const IndexFixture index(symbols);
  ASSERT_TRUE(index.written());
  // Shows that the lookup works before the block is freed, so the result afterwards is due to
  // Free() alone.
  ASSERT_EQ(index.NameAt(0x1000 + 16 * 1500), "function_1500");
  index.arena()->Free(index.ref().offset, index.ref().bytes);
  Answer answer;
  // The result has to be kUnreadable, not a plain miss: a reader must be able to tell a lost index
  // from an address that no function covers.
  EXPECT_EQ(index.Lookup(0x1000 + 16 * 1500, &answer),
            IndexLookup::kUnreadable);
  // References that a torn snapshot could hold: past the arena, unaligned.
  const IndexRef wild[] = {{index.arena()->data_bytes() - 8, 64},
                           {UINT64_MAX - 8, 64},
                           {4, index.ref().bytes}};
  // The first reference claims 64 bytes where 8 are left. In the second, offset + size wraps
  // around to 55, which a simple check of the end would let pass. The third has an offset that is
  // not a multiple of 8.
  for (const IndexRef& ref : wild) {
    char name[kMaxNameBytes + 1];
    char demangled[kMaxNameBytes + 1];
    IndexHit hit = {};
    EXPECT_EQ(LookupIndex(*index.arena(), ref, 0x2000, &hit, name, demangled,
                          sizeof(name)),
              IndexLookup::kUnreadable);
  }
  // The pages were given back and the space is handed out again.
  EXPECT_EQ(index.arena()->used_bytes(), 0u);
  // Starts at a value that Allocate() has to overwrite for the comparison below to hold.
  uint64_t offset = 1;
  EXPECT_TRUE(index.arena()->Allocate(index.ref().bytes, &offset));
  // The same size gets the same place back, so the freed range was returned whole.
  EXPECT_EQ(offset, index.ref().offset);
}

}  // namespace
}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet
