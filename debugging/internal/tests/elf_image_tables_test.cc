// The dynamic entries that the views and LoadedObjects take through the one
// tag table: where each lands and how its value is taken.
#include "debugging/internal/elf/elf_image_tables.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace zarnet {
namespace debugging_internal {
namespace {

using elf_image_tables::DynamicTables;
using elf_image_tables::EntryRelocation;
using elf_image_tables::Extent;
using elf_image_tables::StoreDynamicEntry;

// The bias is far larger than the value, so an address that got the bias, 0x7f0000001234, cannot
// be mistaken for one that did not, 0x1234.
constexpr uint64_t kBias = 0x7f0000000000;
constexpr uint64_t kValue = 0x1234;

struct EntryCase {
  const char* name;
  int64_t tag;
  // The pointer to member lets one loop check a different field of DynamicTables in each row.
  uint64_t DynamicTables::*field;
  uint64_t as_linked;  // Where the loader left the entry as linked.
  uint64_t rebased;    // Where it rebased its dynamic section in place.
};

// The two expectations differ only for entries that the loader may rebase. DT_VERDEF gets the bias
// added in both cases, while sizes, offsets and flags never get it.
const EntryCase kEntries[] = {
    {"DT_HASH", DT_HASH, &DynamicTables::hash, kBias + kValue, kValue},
    {"DT_SYMTAB", DT_SYMTAB, &DynamicTables::symtab, kBias + kValue, kValue},
    {"DT_GNU_HASH", DT_GNU_HASH, &DynamicTables::gnu_hash, kBias + kValue,
     kValue},
    {"DT_VERDEF, which the loader leaves", DT_VERDEF, &DynamicTables::verdef,
     kBias + kValue, kBias + kValue},
    {"DT_STRSZ, a size", DT_STRSZ, &DynamicTables::strsz, kValue, kValue},
    {"DT_SONAME, an offset", DT_SONAME, &DynamicTables::soname, kValue, kValue},
    {"DT_FLAGS_1, flags", DT_FLAGS_1, &DynamicTables::flags_1, kValue, kValue},
};

TEST(DynamicEntryTest, EachTagLandsInItsFieldAsItsKindSays) {
  for (const EntryCase& c : kEntries) {
    SCOPED_TRACE(c.name);
    for (const bool loader_rebased : {false, true}) {
      // A fresh object for each pass keeps a value stored by the previous pass from satisfying the
      // expectation.
      DynamicTables tables;
      StoreDynamicEntry(c.tag, kValue,
                        EntryRelocation{kBias, Extent{0, 0}, loader_rebased},
                        &tables);
      EXPECT_EQ(tables.*c.field, loader_rebased ? c.rebased : c.as_linked)
          << (loader_rebased ? "rebased" : "as linked");
    }
  }
}

TEST(DynamicEntryTest, OtherTagsChangeNothing) {
  for (const int64_t tag :
       {int64_t{DT_NEEDED}, int64_t{DT_RELA}, int64_t{DT_SYMENT},
        int64_t{DT_INIT}, int64_t{DT_FINI}, int64_t{DT_FLAGS}}) {
    SCOPED_TRACE(tag);
    DynamicTables tables;
    StoreDynamicEntry(tag, kValue, EntryRelocation{kBias, Extent{0, 0}, false},
                      &tables);
    // An unset soname is told apart by kNoSoname and not by 0, the value the other fields keep
    // when their tags are missing.
    EXPECT_EQ(tables.soname, DynamicTables::kNoSoname);
    EXPECT_EQ(tables.flags_1, 0u);
    EXPECT_EQ(tables.strsz, 0u);
    EXPECT_EQ(tables.hash, 0u);
  }
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
