// ElfMemImage over synthetic images from the builder: each edge case is a
// row that changes one thing about an otherwise well-formed image.
#include "debugging/internal/elf_mem_image.h"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "debugging/internal/tests/stress/stress_env.h"
#include "testing/elf_fatal_images.h"
#include "testing/elf_image_builder.h"
#include "testing/elf_walk_lookups.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using elf_testing::ElfImage;
using elf_testing::ElfImageBuilder;
using elf_testing::ElfLayout;
using elf_testing::ElfPart;
using elf_testing::ElfPhdrDesc;
using elf_testing::ElfSymbolDesc;
using SymbolInfo = ElfMemImage::SymbolInfo;

// Not 0, so that a linked address and an offset into the image differ and a forgotten relocation
// shows up as a wrong address.
constexpr Elf64_Addr kLinkBase = 0x400000;
constexpr size_t kFunctionOffset = 0x100;

// A small well-formed image: a base definition and "V2", and one function.
ElfImageBuilder TypicalBuilder() {
  // The result has two symbols, the null symbol at index 0 and "function" at index 1, and two
  // version definitions, "libtypical.so" and "V2". Tests rely on these counts and change one thing
  // at a time on top of them.
  ElfImageBuilder builder;
  builder.SetLinkBase(kLinkBase);
  builder.AddVersionDefinition(1, {"libtypical.so"}).vd_flags = VER_FLG_BASE;
  builder.AddVersionDefinition(2, {"V2"});
  // The last field is the version index: 2 selects the definition "V2" added above.
  builder.AddSymbol({"function", kFunctionOffset, 16, STT_FUNC, STB_GLOBAL, 2});
  return builder;
}

// A record that a lookup must leave untouched when it finds nothing.
SymbolInfo Untouched() {
  // Static, so that each call returns the same pointers. SameInfo compares pointers, and a
  // separate array per call would never match.
  static const char kMarker[] = "untouched";
  return SymbolInfo{kMarker, kMarker, kMarker, nullptr};
}

// Compares the pointers and not the text they point to, so even overwriting a field with an equal
// string is noticed.
bool SameInfo(const SymbolInfo& a, const SymbolInfo& b) {
  return a.name == b.name && a.version == b.version && a.address == b.address &&
         a.symbol == b.symbol;
}

// Lookups on an absent view find nothing and leave the record alone.
void ExpectAbsent(const ElfMemImage& view, const ElfImage* image) {
  EXPECT_FALSE(view.IsPresent());
  EXPECT_EQ(view.GetNumSymbols(), 0);
  EXPECT_TRUE(view.begin() == view.end());
  SymbolInfo info = Untouched();
  EXPECT_FALSE(view.LookupSymbol("function", "V2", STT_FUNC, &info));
  // Without an image, any valid address will do, and the address of a constant serves. With one,
  // the address is where "function" lies, which a view that still used the tables would find.
  const void* inside =
      image != nullptr ? image->At(kFunctionOffset) : &kLinkBase;
  EXPECT_FALSE(view.LookupSymbolByAddress(inside, &info));
  // Both lookups above were given the same record, so one comparison at the end covers them both.
  EXPECT_TRUE(SameInfo(info, Untouched()));
}

struct BuilderCase {
  const char* name;
  // Applied to a fresh TypicalBuilder before it is built, so the rows do not affect one another.
  std::function<void(ElfImageBuilder&)> change;
};

TEST(ElfMemImageInitTest, UnusableImagesAreAbsent) {
  // Each row takes away one thing that Init needs. The two rows with duplicates show that the last
  // PT_DYNAMIC and the last DT_VERDEFNUM decide, as a usable earlier one does not make the image
  // present.
  const BuilderCase kCases[] = {
      {"bad magic", [](ElfImageBuilder& b) { b.SetIdentByte(EI_MAG1, 'e'); }},
      {"32-bit class",
       [](ElfImageBuilder& b) { b.SetIdentByte(EI_CLASS, ELFCLASS32); }},
      {"big-endian",
       [](ElfImageBuilder& b) { b.SetIdentByte(EI_DATA, ELFDATA2MSB); }},
      {"no program headers",
       [](ElfImageBuilder& b) { b.SetProgramHeaders({}); }},
      {"no PT_LOAD",
       [](ElfImageBuilder& b) {
         // Replaces the whole program header table, so the PT_DYNAMIC given here is the only
         // header left.
         b.SetProgramHeaders({ElfPhdrDesc(PT_DYNAMIC, ElfPart::kDynamic)});
       }},
      {"no PT_DYNAMIC",
       [](ElfImageBuilder& b) {
         b.SetProgramHeaders({ElfPhdrDesc(PT_LOAD, ElfPart::kImage)});
       }},
      {"no DT_HASH", [](ElfImageBuilder& b) { b.OmitDynamic(DT_HASH); }},
      {"no DT_STRTAB", [](ElfImageBuilder& b) { b.OmitDynamic(DT_STRTAB); }},
      {"no DT_SYMTAB", [](ElfImageBuilder& b) { b.OmitDynamic(DT_SYMTAB); }},
      {"no DT_STRSZ", [](ElfImageBuilder& b) { b.OmitDynamic(DT_STRSZ); }},
      {"no DT_VERSYM", [](ElfImageBuilder& b) { b.OmitDynamic(DT_VERSYM); }},
      {"no DT_VERDEF", [](ElfImageBuilder& b) { b.OmitDynamic(DT_VERDEF); }},
      {"no DT_VERDEFNUM",
       [](ElfImageBuilder& b) { b.OmitDynamic(DT_VERDEFNUM); }},
      {"DT_STRSZ of 0",
       [](ElfImageBuilder& b) { b.OverrideDynamic(DT_STRSZ, 0); }},
      {"DT_GNU_HASH only", [](ElfImageBuilder& b) { b.UseGnuHashOnly(); }},
      {"last PT_DYNAMIC is empty",
       [](ElfImageBuilder& b) {
         // The null symbol is 24 zero bytes: a dynamic section of DT_NULL.
         b.SetProgramHeaders({ElfPhdrDesc(PT_LOAD),
                              ElfPhdrDesc(PT_DYNAMIC, ElfPart::kDynamic),
                              ElfPhdrDesc(PT_DYNAMIC, ElfPart::kDynsym)});
       }},
      {"DT_VERDEFNUM zeroed by a later duplicate",
       [](ElfImageBuilder& b) { b.AddDynamic(DT_VERDEFNUM, 0); }},
  };
  const ElfImage good = TypicalBuilder().Build();
  for (const BuilderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ElfImageBuilder builder = TypicalBuilder();
    c.change(builder);
    const ElfImage image = builder.Build();
    // The view starts out over a good image, so fields that Init failed to reset would still point
    // at usable tables and ExpectAbsent would find "function".
    ElfMemImage view(good.base());
    ASSERT_TRUE(view.IsPresent());
    view.Init(image.base());  // Must forget the earlier image entirely.
    ExpectAbsent(view, &image);
  }
}

TEST(ElfMemImageInitTest, NullAndInvalidBaseAreAbsentWithoutReport) {
  const ElfImage good = TypicalBuilder().Build();
  ElfMemImage view(nullptr);
  ExpectAbsent(view, nullptr);
  // Moving from absent to present and back shows that an absent view can be reused by another
  // Init.
  view.Init(good.base());
  ASSERT_TRUE(view.IsPresent());
  view.Init(nullptr);
  ExpectAbsent(view, nullptr);
  // Init takes this value quietly and leaves the view absent, whereas the constructor aborts on
  // it, as the next test shows.
  view.Init(ElfMemImage::kInvalidBase);
  ExpectAbsent(view, nullptr);
}

TEST(ElfMemImageInitDeathTest, ConstructingOverInvalidBaseIsFatal) {
  // EXPECT_DEATH runs the statement in a child process and matches the text against its standard
  // error, so the abort does not end the test program.
  EXPECT_DEATH(ElfMemImage view(ElfMemImage::kInvalidBase),
               "Check base != kInvalidBase failed: bad pointer");
}

// Each row must read "function" at the buffer offset where it was laid out.
TEST(ElfMemImageInitTest, RelocatesByBaseMinusFirstLoadAddress) {
  // The relocation is the mapped base minus the link base, modulo 2^64. For the row linked high, a
  // base of 0x7f0000000000 minus 0xffffffffff700000 wraps to 0x7f0000900000. Adding that to the
  // linked address 0xffffffffff700100 wraps again to 0x7f0000000100, the base plus 0x100.
  const BuilderCase kCases[] = {
      {"linked at 0", [](ElfImageBuilder& b) { b.SetLinkBase(0); }},
      {"linked where mapped",
       [](ElfImageBuilder& b) { b.SetLinkBaseFromBuffer(0); }},
      // Stored entries lie in the image too, 0x40 too low: still relocated.
      {"linked just below the buffer",
       [](ElfImageBuilder& b) { b.SetLinkBaseFromBuffer(-0x40); }},
      {"linked high, relocation wraps",
       [](ElfImageBuilder& b) { b.SetLinkBase(0xffffffffff700000); }},
      {"second PT_LOAD above the first",
       [](ElfImageBuilder& b) {
         ElfPhdrDesc second(PT_LOAD);
         // This segment is at 0x600000. Taking the last PT_LOAD as the link base, not the first,
         // would put every address 0x200000 too low.
         second.p_vaddr = kLinkBase + 0x200000;
         b.SetProgramHeaders({ElfPhdrDesc(PT_LOAD), second,
                              ElfPhdrDesc(PT_DYNAMIC, ElfPart::kDynamic)});
       }},
      {"second PT_LOAD below the first",
       [](ElfImageBuilder& b) {
         ElfPhdrDesc second(PT_LOAD);
         // At 0x200000 this segment lies lower than the first, which shows that the first PT_LOAD
         // in table order counts and not the lowest address.
         second.p_vaddr = kLinkBase - 0x200000;
         b.SetProgramHeaders({ElfPhdrDesc(PT_LOAD), second,
                              ElfPhdrDesc(PT_DYNAMIC, ElfPart::kDynamic)});
       }},
      {"PT_DYNAMIC before PT_LOAD, other types ignored",
       [](ElfImageBuilder& b) {
         ElfPhdrDesc note(PT_NOTE);
         // A header of another type with its own address, which must not be taken for the link
         // base.
         note.p_vaddr = 0x1000;
         b.SetProgramHeaders({ElfPhdrDesc(PT_PHDR),
                              ElfPhdrDesc(PT_DYNAMIC, ElfPart::kDynamic), note,
                              ElfPhdrDesc(PT_LOAD)});
       }},
      {"last PT_DYNAMIC wins over an empty one",
       [](ElfImageBuilder& b) {
         // The null symbol is 24 zero bytes: a dynamic section of DT_NULL.
         b.SetProgramHeaders({ElfPhdrDesc(PT_DYNAMIC, ElfPart::kDynsym),
                              ElfPhdrDesc(PT_LOAD),
                              ElfPhdrDesc(PT_DYNAMIC, ElfPart::kDynamic)});
       }},
      {"program header stride of 64",
       [](ElfImageBuilder& b) { b.SetPhentsize(64); }},
      {"PT_LOAD of size 0",
       [](ElfImageBuilder& b) {
         ElfPhdrDesc load(PT_LOAD);
         // The segment covers no bytes, yet its p_vaddr must still supply the link base.
         load.p_memsz = 0;
         b.SetProgramHeaders(
             {load, ElfPhdrDesc(PT_DYNAMIC, ElfPart::kDynamic)});
       }},
      {"entries for other tags and a later DT_STRSZ",
       [](ElfImageBuilder& b) {
         // The first DT_STRSZ is too small for any name but the empty one at offset 0. The lookup
         // below can therefore succeed only if the later value of 4096 replaces it.
         b.OverrideDynamic(DT_STRSZ, 1);
         b.AddDynamic(DT_NEEDED, 1);
         b.AddDynamic(DT_FLAGS, DF_BIND_NOW);
         b.AddDynamic(DT_STRSZ, 4096);
       }},
  };
  for (const BuilderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ElfImageBuilder builder = TypicalBuilder();
    c.change(builder);
    const ElfImage image = builder.Build();
    const ElfMemImage view(image.base());
    ASSERT_TRUE(view.IsPresent());
    // The null symbol and "function".
    ASSERT_EQ(view.GetNumSymbols(), 2);
    EXPECT_EQ(static_cast<const void*>(view.GetDynsym(0)),
              image.At(image.layout().dynsym));
    SymbolInfo info;
    ASSERT_TRUE(view.LookupSymbol("function", "V2", STT_FUNC, &info));
    // The symbol's address has to equal its place in the buffer, whatever link base the row chose.
    EXPECT_EQ(info.address, image.At(kFunctionOffset));
  }
}

// glibc's loader rebases address entries of a writable dynamic section in
// place, not always all of them.
TEST(ElfMemImageInitTest, UsesLoaderRelocatedEntriesAsStored) {
  const std::set<Elf64_Sxword> kAddressTags = {DT_HASH, DT_STRTAB, DT_SYMTAB,
                                               DT_VERSYM, DT_VERDEF};
  // Without DT_VERDEF, which stays as linked while the other four are rebased. The view therefore
  // has to decide entry by entry and not once for the whole section.
  const std::set<Elf64_Sxword> kAsGlibc = {DT_HASH, DT_STRTAB, DT_SYMTAB,
                                           DT_VERSYM};
  struct Case {
    const char* name;
    Elf64_Addr link_base;
    // The tags whose entries are stored as run-time addresses; the remaining address entries hold
    // linked addresses.
    std::set<Elf64_Sxword> relocated;
    // Has a default so that rows without the special program headers can leave it out.
    bool tiny_first_load = false;
  };
  const Case kCases[] = {
      {"all five, linked at 0", 0, kAddressTags},
      {"all but DT_VERDEF, linked at 0", 0, kAsGlibc},
      {"all but DT_VERDEF, linked high", kLinkBase, kAsGlibc},
      {"only DT_VERDEF", kLinkBase, {DT_VERDEF}},
      {"none", 0, {}},
      {"all five, first PT_LOAD only the ELF header", 0, kAddressTags, true},
      {"as glibc, first PT_LOAD only the ELF header", kLinkBase, kAsGlibc,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ElfImageBuilder builder = TypicalBuilder();
    builder.SetLinkBase(c.link_base).StoreRelocated(c.relocated);
    if (c.tiny_first_load) {
      // The tables lie in the second segment, beyond the first one's end:
      // the whole loaded extent tells a rebased entry from a linked one.
      ElfPhdrDesc headers(PT_LOAD);
      // The first segment ends after the 64-byte ELF header, before any of the tables.
      headers.p_memsz = sizeof(Elf64_Ehdr);
      builder.SetProgramHeaders({headers,
                                 ElfPhdrDesc(PT_LOAD, ElfPart::kDynamic),
                                 ElfPhdrDesc(PT_DYNAMIC, ElfPart::kDynamic)});
    }
    const ElfImage image = builder.Build();
    const ElfMemImage view(image.base());
    ASSERT_TRUE(view.IsPresent());
    // The checks from here on touch each of the five tables: the count comes from DT_HASH,
    // GetDynsym reads DT_SYMTAB, GetDynstr reads DT_STRTAB, and finding version "V2" takes
    // DT_VERSYM and DT_VERDEF.
    ASSERT_EQ(view.GetNumSymbols(), 2);
    EXPECT_EQ(static_cast<const void*>(view.GetDynsym(1)),
              image.At(image.layout().dynsym + sizeof(Elf64_Sym)));
    EXPECT_STREQ(view.GetDynstr(image.layout().symbol_name_offsets[1]),
                 "function");
    SymbolInfo info;
    ASSERT_TRUE(view.LookupSymbol("function", "V2", STT_FUNC, &info));
    EXPECT_EQ(info.address, image.At(kFunctionOffset));
  }
}

TEST(ElfMemImageAccessorTest, AccessorsAddressTheTables) {
  ElfImageBuilder builder = TypicalBuilder();
  // Larger than the 56 bytes of an Elf64_Phdr, so header 1 lies at 64 + 72 = 136 instead of 64 +
  // 56 = 120. An accessor that used plain array indexing would miss it.
  builder.SetPhentsize(72);
  const ElfImage image = builder.Build();
  const ElfLayout& layout = image.layout();
  const ElfMemImage view(image.base());
  ASSERT_TRUE(view.IsPresent());
  EXPECT_EQ(static_cast<const void*>(view.GetPhdr(1)),
            image.At(sizeof(Elf64_Ehdr) + 72));
  EXPECT_EQ(view.GetPhdr(1)->p_type, static_cast<Elf64_Word>(PT_DYNAMIC));
  EXPECT_EQ(static_cast<const void*>(view.GetDynsym(1)),
            image.At(layout.dynsym + sizeof(Elf64_Sym)));
  EXPECT_EQ(static_cast<const void*>(view.GetVersym(1)),
            image.At(layout.versym + sizeof(Elf64_Versym)));
  EXPECT_STREQ(view.GetDynstr(layout.symbol_name_offsets[1]), "function");
  // GetVerdef takes a version index, which starts at 1, while verdef_offsets counts from 0 in the
  // order of adding; hence 2 against [1].
  EXPECT_EQ(static_cast<const void*>(view.GetVerdef(2)),
            image.At(layout.verdef_offsets[1]));
  // Follows the full path to a version's name: definition, its first auxiliary entry, then the
  // string table offset held there.
  EXPECT_STREQ(view.GetVerstr(view.GetVerdefAux(view.GetVerdef(2))->vda_name),
               "V2");
}

struct DeathCase {
  const char* name;
  std::function<void(const ElfMemImage&)> call;
  const char* report;  // Empty: the call must return.
};

// Runs each call either in this process, when it must return, or in a child that has to die with
// the given report. The patterns are regular expressions, so parentheses in them are escaped.
void RunDeathCases(const ElfMemImage& view,
                   const std::vector<DeathCase>& cases) {
  for (const DeathCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.report[0] == '\0') {
      // An accessor that wrongly refused the index would abort the whole test program here.
      c.call(view);
    } else {
      EXPECT_DEATH(c.call(view), c.report);
    }
  }
}

constexpr char kIndexReport[] =
    "Check index < GetNumSymbols\\(\\) failed: index out of range";
constexpr char kNegativeIndexReport[] =
    "Check index >= 0 failed: index out of range";
constexpr char kOffsetReport[] =
    "Check offset < strsize_ failed: offset out of range";
// The upper bound is inclusive, unlike the other index checks, because version indices start at 1:
// with two definitions, 2 is the last valid index.
constexpr char kVerdefReport[] =
    "Check 0 <= index && static_cast<size_t>\\(index\\) <= verdefnum_ failed: "
    "index out of range";

TEST(ElfMemImageAccessorDeathTest, BoundsAcceptTheLastAndRefuseOnePast) {
  const ElfImage image = TypicalBuilder().Build();
  const ElfMemImage view(image.base());
  ASSERT_TRUE(view.IsPresent());
  const Elf64_Word strsz = static_cast<Elf64_Word>(image.layout().strsz);
  // The typical image has two symbols, two program headers and two version definitions. So 1 is
  // the last index for the first two kinds and 2 is one past it, while GetVerdef accepts 2 and
  // refuses 3.
  RunDeathCases(
      view,
      {
          {"GetDynsym(0)", [](auto& v) { v.GetDynsym(0); }, ""},
          {"GetDynsym(last)", [](auto& v) { v.GetDynsym(1); }, ""},
          {"GetDynsym(count)", [](auto& v) { v.GetDynsym(2); }, kIndexReport},
          {"GetDynsym(-1)", [](auto& v) { v.GetDynsym(-1); },
           kNegativeIndexReport},
          {"GetVersym(0)", [](auto& v) { v.GetVersym(0); }, ""},
          {"GetVersym(last)", [](auto& v) { v.GetVersym(1); }, ""},
          {"GetVersym(count)", [](auto& v) { v.GetVersym(2); }, kIndexReport},
          {"GetVersym(-1)", [](auto& v) { v.GetVersym(-1); },
           kNegativeIndexReport},
          {"GetPhdr(0)", [](auto& v) { v.GetPhdr(0); }, ""},
          {"GetPhdr(last)", [](auto& v) { v.GetPhdr(1); }, ""},
          {"GetPhdr(e_phnum)", [](auto& v) { v.GetPhdr(2); },
           "Check index < ehdr_->e_phnum failed: index out of range"},
          {"GetPhdr(-1)", [](auto& v) { v.GetPhdr(-1); }, kNegativeIndexReport},
          {"GetPhdr(INT_MIN)",
           [](auto& v) { v.GetPhdr(std::numeric_limits<int>::min()); },
           kNegativeIndexReport},
          {"GetDynstr(strsz - 1)", [strsz](auto& v) { v.GetDynstr(strsz - 1); },
           ""},
          {"GetDynstr(strsz)", [strsz](auto& v) { v.GetDynstr(strsz); },
           kOffsetReport},
          {"GetVerstr(strsz - 1)", [strsz](auto& v) { v.GetVerstr(strsz - 1); },
           ""},
          {"GetVerstr(strsz)", [strsz](auto& v) { v.GetVerstr(strsz); },
           kOffsetReport},
          {"GetVerdef(verdefnum)", [](auto& v) { v.GetVerdef(2); }, ""},
          {"GetVerdef(verdefnum + 1)", [](auto& v) { v.GetVerdef(3); },
           kVerdefReport},
          {"GetVerdef(-1)", [](auto& v) { v.GetVerdef(-1); }, kVerdefReport},
      });
}

TEST(ElfMemImageAccessorDeathTest, AbsentImageRefusesTableAccess) {
  // An absent view has a symbol count and a string table size of 0, so even index 0 and offset 0
  // fail the ordinary bounds checks.
  const ElfMemImage view(nullptr);
  RunDeathCases(
      view,
      {
          {"GetDynsym(0)", [](auto& v) { v.GetDynsym(0); }, kIndexReport},
          {"GetVersym(0)", [](auto& v) { v.GetVersym(0); }, kIndexReport},
          {"GetDynstr(0)", [](auto& v) { v.GetDynstr(0); }, kOffsetReport},
          {"GetVerstr(0)", [](auto& v) { v.GetVerstr(0); }, kOffsetReport},
      });
}

TEST(ElfMemImageAccessorTest, GetVerdefWalksTheChainInIndexOrder) {
  ElfImageBuilder builder = TypicalBuilder();
  builder.AddVersionDefinition(4, {"V4"});  // Index 3 is missing.
  builder.AddVersionDefinition(3, {"V3"});  // Out of order: never reached.
  // Six is more than the four definitions in the chain. It lets indices up to 6 pass the bounds
  // check, so that the chain itself, and not the check, gives the answers below.
  builder.SetVerdefNum(6);
  const ElfImage image = builder.Build();
  const ElfMemImage view(image.base());
  ASSERT_TRUE(view.IsPresent());
  const std::vector<size_t>& at = image.layout().verdef_offsets;
  EXPECT_EQ(view.GetVerdef(0), nullptr);
  EXPECT_EQ(static_cast<const void*>(view.GetVerdef(1)), image.At(at[0]));
  EXPECT_EQ(static_cast<const void*>(view.GetVerdef(2)), image.At(at[1]));
  // The chain reads 1, 2, 4, 3. The walk stops when it meets 4, which is past the wanted index,
  // and so does not get to the 3 behind it.
  EXPECT_EQ(view.GetVerdef(3), nullptr);
  EXPECT_EQ(static_cast<const void*>(view.GetVerdef(4)), image.At(at[2]));
  EXPECT_EQ(view.GetVerdef(6), nullptr);  // Past the last definition.
}

TEST(ElfMemImageAccessorTest, GetVerdefAuxIgnoresVdAux) {
  ElfImageBuilder builder = TypicalBuilder();
  // The stored vd_aux is 20 + 8 = 28, which points past the first auxiliary entry to "second".
  builder.AddVersionDefinition(3, {"first", "second"}).vd_aux =
      sizeof(Elf64_Verdef) + sizeof(Elf64_Verdaux);
  builder.AddSymbol({"two_names", 0x200, 8, STT_FUNC, STB_GLOBAL, 3});
  const ElfImage image = builder.Build();
  const ElfMemImage view(image.base());
  ASSERT_TRUE(view.IsPresent());
  const Elf64_Verdef* verdef = view.GetVerdef(3);
  ASSERT_NE(verdef, nullptr);
  // The entry returned is the one directly behind the 20-byte definition, whatever vd_aux says.
  EXPECT_EQ(static_cast<const void*>(view.GetVerdefAux(verdef)),
            image.At(image.layout().verdef_offsets[2] + sizeof(Elf64_Verdef)));
  SymbolInfo info;
  // The lookup goes by the same rule, so the symbol's version is "first".
  EXPECT_TRUE(view.LookupSymbol("two_names", "first", STT_FUNC, &info));
}

// Undefined, reserved-section and thread-local symbols keep st_value; all
// others are relocated and must lie above the link base.
TEST(ElfMemImageAccessorDeathTest, GetSymAddrRelocatesOnlySectionSymbols) {
  struct Case {
    const char* name;
    Elf64_Addr st_value;
    Elf64_Half st_shndx;
    unsigned char type;
    // Selects the expected address: the image position of st_value when set, st_value itself
    // otherwise.
    bool relocated;
  };
  // The rows sit on both sides of the limits: section 0xfeff is the last one below SHN_LORESERVE,
  // 0xff00, and is relocated, while 0xff00 itself is not.
  const Case kCases[] = {
      {"undefined", 0x1234, SHN_UNDEF, STT_FUNC, false},
      {"SHN_ABS", 0x10, SHN_ABS, STT_OBJECT, false},
      {"SHN_COMMON", 0x8, SHN_COMMON, STT_OBJECT, false},
      {"SHN_LORESERVE", 0x20, SHN_LORESERVE, STT_NOTYPE, false},
      {"thread-local below the link base", 0x10, 7, STT_TLS, false},
      {"thread-local at 0", 0, 7, STT_TLS, false},
      {"section 0xfeff", kLinkBase + 0x30, 0xfeff, STT_FUNC, true},
      {"just above the link base", kLinkBase + 1, 1, STT_OBJECT, true},
  };
  const ElfImage image = TypicalBuilder().Build();
  const ElfMemImage view(image.base());
  ASSERT_TRUE(view.IsPresent());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The symbol lives on the stack and not in the image, which works because GetSymAddr needs
    // only the fields set here.
    Elf64_Sym sym = {};
    sym.st_shndx = c.st_shndx;
    sym.st_info = ELF64_ST_INFO(STB_GLOBAL, c.type);
    sym.st_value = c.st_value;
    // A relocated value maps to its distance from the link base: kLinkBase + 0x30 must come out as
    // buffer offset 0x30.
    const void* expected = c.relocated
                               ? image.At(c.st_value - kLinkBase)
                               : reinterpret_cast<const void*>(c.st_value);
    EXPECT_EQ(view.GetSymAddr(&sym), expected);
  }
  // The comparison is strict, so a symbol exactly at the link base is refused too; the smallest
  // accepted value is kLinkBase + 1, the last row above.
  for (const Elf64_Addr st_value : {kLinkBase, kLinkBase - 1}) {
    Elf64_Sym sym = {};
    sym.st_shndx = 1;
    sym.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    sym.st_value = st_value;
    EXPECT_DEATH(view.GetSymAddr(&sym),
                 "Check link_base_ < sym->st_value failed: symbol out of "
                 "range");
  }
}

// Version names as the walk gives them, over the chain 1 "base", 2 "V2",
// 3 "V3" with DT_VERDEFNUM 3.
TEST(ElfMemImageVersionTest, VersionNamesFollowTheVersionTable) {
  struct Case {
    const char* name;
    Elf64_Half st_shndx;
    // The raw table entry. Its top bit marks a hidden symbol and is not part of the index, so
    // 0x8003 means index 3.
    Elf64_Versym versym;
    const char* version;
  };
  const Case kCases[] = {
      {"local index 0", 1, 0, ""},
      {"global index 1 names the base definition", 1, 1, "base"},
      {"index 2", 1, 2, "V2"},
      {"hidden bit masked", 1, 0x8003, "V3"},
      {"undefined with a defined index", SHN_UNDEF, 2, ""},
      {"undefined with a needed index", SHN_UNDEF, 9, ""},
  };
  ElfImageBuilder builder;
  builder.AddVersionDefinition(1, {"base"});
  builder.AddVersionDefinition(2, {"V2"});
  builder.AddVersionDefinition(3, {"V3"});
  // All rows go into one image as symbols in row order, so that a single walk can check them
  // against the same array.
  for (const Case& c : kCases) {
    const int index = builder.AddSymbol({c.name, 0x100, 8});
    // Index 9 has no definition, and GetVerdef would refuse it with only 3 definitions. The
    // undefined symbol that carries it must get its empty version without that call.
    builder.symbol(index).versym = c.versym;
    builder.symbol(index).st_shndx = c.st_shndx;
  }
  const ElfImage image = builder.Build();
  const ElfMemImage view(image.base());
  ASSERT_TRUE(view.IsPresent());
  ElfMemImage::SymbolIterator it = view.begin();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Advancing comes before the checks because the walk starts at the null symbol, which has no
    // row.
    ++it;
    ASSERT_TRUE(it != view.end());
    EXPECT_STREQ(it->name, c.name);
    EXPECT_STREQ(it->version, c.version);
  }
}

TEST(ElfMemImageVersionTest, IndexOneIsUnnamedWhenTheChainStartsHigher) {
  ElfImageBuilder builder;
  builder.AddVersionDefinition(2, {"V2"});
  builder.AddVersionDefinition(1, {"base"});  // Behind 2: not reached.
  builder.AddSymbol({"global", 0x100, 8, STT_FUNC, STB_GLOBAL, 1});
  const ElfImage image = builder.Build();
  const ElfMemImage view(image.base());
  SymbolInfo info;
  // The chain starts at 2, so the search for index 1 ends at once without a definition and the
  // version is the empty string. In the previous test the same index gave "base".
  EXPECT_TRUE(view.LookupSymbol("global", "", STT_FUNC, &info));
}

// Definitions are consulted for defined symbols only: this chain is fatal
// when consulted (see the fatal images below).
TEST(ElfMemImageVersionTest, UndefinedSymbolsSkipTheDefinitions) {
  ElfImageBuilder builder;
  // Three names on one definition are what makes it fatal to consult.
  builder.AddVersionDefinition(1, {"a", "b", "c"});
  const int undefined = builder.AddSymbol({"undefined", 0, 0});
  builder.symbol(undefined).st_shndx = SHN_UNDEF;
  const ElfImage image = builder.Build();
  const ElfMemImage view(image.base());
  SymbolInfo info;
  // If the lookup consulted the definition for this symbol, it would abort here instead of
  // returning.
  ASSERT_TRUE(view.LookupSymbol("undefined", "", STT_FUNC, &info));
  EXPECT_EQ(info.address, nullptr);
  // The symbol's address is null as well, but an undefined symbol covers no address, so not even
  // an exact match is found.
  EXPECT_FALSE(view.LookupSymbolByAddress(nullptr, &info));
}

TEST(ElfMemImageIteratorTest, WalksEverySymbolInTableOrder) {
  ElfImageBuilder builder = TypicalBuilder();
  builder.symbol(0).value = 0x1234;  // Undefined: kept as it is.
  // Version index 1 names the base definition, so a local symbol in this row is expected to report
  // "libtypical.so".
  builder.AddSymbol({"data", 0x200, 4, STT_OBJECT, STB_LOCAL, 1});
  const ElfImage image = builder.Build();
  const ElfMemImage view(image.base());
  struct Expected {
    const char* name;
    const char* version;
    const void* address;
  };
  const Expected kExpected[] = {
      {"", "", reinterpret_cast<const void*>(0x1234)},
      {"function", "V2", image.At(kFunctionOffset)},
      {"data", "libtypical.so", image.At(0x200)},
  };
  int index = 0;
  for (ElfMemImage::SymbolIterator it = view.begin(); it != view.end(); ++it) {
    // Stops a walk that runs too long before it reads past kExpected.
    ASSERT_LT(index, 3);
    SCOPED_TRACE(index);
    EXPECT_STREQ(it->name, kExpected[index].name);
    EXPECT_STREQ((*it).version, kExpected[index].version);
    EXPECT_EQ(it->address, kExpected[index].address);
    // The record points into the image's own symbol table and not at a copy.
    EXPECT_EQ(it->symbol, view.GetDynsym(index));
    ++index;
  }
  // Catches a walk that ends early, which the checks inside the loop would not notice.
  EXPECT_EQ(index, 3);
}

// The standard algorithms take the walk as a range.
TEST(ElfMemImageIteratorTest, StandardAlgorithmsWalkTheImage) {
  using Iterator = ElfMemImage::SymbolIterator;
  // Checked at compile time: the iterator has to declare the member types that
  // std::iterator_traits looks for, or algorithms would not accept it.
  static_assert(
      std::is_same_v<std::iterator_traits<Iterator>::value_type, SymbolInfo>);
  static_assert(
      std::is_base_of_v<std::input_iterator_tag,
                        std::iterator_traits<Iterator>::iterator_category>);
  const ElfImage image = TypicalBuilder().Build();
  const ElfMemImage view(image.base());
  ASSERT_TRUE(view.IsPresent());
  const auto found =
      std::find_if(view.begin(), view.end(), [](const SymbolInfo& info) {
        return std::strcmp(info.name, "function") == 0;
      });
  ASSERT_TRUE(found != view.end());
  EXPECT_STREQ(found->version, "V2");
  EXPECT_EQ(found->address, image.At(kFunctionOffset));
  // The distance is 2, as the null symbol counts in both numbers.
  EXPECT_EQ(std::distance(view.begin(), view.end()), view.GetNumSymbols());
  Iterator it = view.begin();
  // The postfix form must return the old position while the iterator itself moves on to
  // "function".
  const Iterator before = it++;
  EXPECT_TRUE(before == view.begin());
  EXPECT_STREQ(it->name, "function");
}

TEST(ElfMemImageIteratorTest, EndIsStableAndEqualityIgnoresTheRecord) {
  const ElfImage image = TypicalBuilder().Build();
  // Same contents as the first image but a separate view, so the comparison below shows that
  // equality depends on the view and not on what the image holds.
  const ElfImage other_image = TypicalBuilder().Build();
  const ElfMemImage view(image.base());
  const ElfMemImage other(other_image.base());
  ElfMemImage::SymbolIterator it = view.begin();
  EXPECT_TRUE(it == ElfMemImage::SymbolIterator(&view, 0));  // Never updated.
  EXPECT_FALSE(it == other.begin());
  ++it;
  EXPECT_STREQ(it->name, "function");
  ++it;
  EXPECT_TRUE(it == view.end());
  // Advancing at the end leaves the iterator where it is, so an extra step cannot carry it past
  // end() and make a loop miss its stop.
  ++it;
  EXPECT_TRUE(it == view.end());
  EXPECT_FALSE(it != view.end());
  ElfMemImage::SymbolIterator past(&view, 1);
  // A step of 100 from index 1 would reach 101; the table has 2 symbols, so the position becomes
  // 2, which is end().
  past.Update(100);  // Clamped to the end.
  EXPECT_TRUE(past == view.end());
}

// A chain count of 2^31 or more is a negative int: the walk holds no
// symbol, and the lookups answer as it does instead of reading the table.
TEST(ElfMemImageIteratorTest, CountsWithoutSymbolsHaveEmptyWalks) {
  for (const Elf64_Word nchain : {0u, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(nchain);
    ElfImageBuilder builder = TypicalBuilder();
    // Only the stored count is meant to differ from the typical image, so the lookups for
    // "function" below fail because of the count.
    builder.SetSymbolCount(nchain);
    const ElfImage image = builder.Build();
    const ElfMemImage view(image.base());
    ASSERT_TRUE(view.IsPresent());
    // As an int, 0x80000000 is the lowest value and 0xffffffff is -1, so GetNumSymbols hands out
    // negative numbers here.
    EXPECT_EQ(view.GetNumSymbols(), static_cast<int>(nchain));
    // With a negative count, end() must still equal begin(); otherwise a loop that tests for
    // inequality would start reading symbols.
    EXPECT_TRUE(view.begin() == view.end());
    elf_testing::ExpectLookupsMatchWalk(view);
    SymbolInfo info{};
    EXPECT_FALSE(view.LookupSymbol("function", "V2", STT_FUNC, &info));
    EXPECT_FALSE(view.LookupSymbolByAddress(image.At(kFunctionOffset), &info));
    EXPECT_FALSE(
        view.LookupSymbolByAddress(image.At(kFunctionOffset), nullptr));
  }
}

TEST(ElfMemImageIteratorDeathTest, AdvancingOverAbsentImageIsFatal) {
  const ElfMemImage view(nullptr);
  // Creating the iterator is allowed on an absent view, because its first update moves by 0 and
  // the check lets that through. The ++ below moves by 1 and fails it.
  ElfMemImage::SymbolIterator it = view.begin();
  EXPECT_TRUE(it == view.end());
  // The newline directly after "failed: " requires that the report carries no further message.
  EXPECT_DEATH(++it,
               "Check image->IsPresent\\(\\) \\|\\| increment == 0 failed: "
               "\n");
}

// Duplicates, versions, an undefined symbol, and for lookups by address
// symbols of every binding that overlap, in table order.
ElfImageBuilder LookupBuilder() {
  ElfImageBuilder builder = TypicalBuilder();
  builder.AddVersionDefinition(3, {"V3"});
  // The first two "dup" symbols agree in name, version and type, so table order alone decides
  // between them. The next two differ from them in version and in type.
  builder.AddSymbol({"dup", 0x200, 8, STT_FUNC, STB_GLOBAL, 2});
  builder.AddSymbol({"dup", 0x208, 8, STT_FUNC, STB_GLOBAL, 2});
  builder.AddSymbol({"dup", 0x210, 8, STT_FUNC, STB_GLOBAL, 3});
  builder.AddSymbol({"dup", 0x218, 8, STT_OBJECT, STB_GLOBAL, 2});
  builder.AddSymbol({"unversioned", 0x220, 8, STT_FUNC, STB_GLOBAL, 0});
  // Carries version index 2, but as an undefined symbol it must report an empty version and not
  // "V2".
  const int undefined =
      builder.AddSymbol({"undefined", 0x77, 0, STT_FUNC, STB_GLOBAL, 2});
  builder.symbol(undefined).st_shndx = SHN_UNDEF;
  // Keeps 0x77 as the st_value itself instead of an offset from the link base; the lookup test
  // expects exactly that address.
  builder.symbol(undefined).absolute = true;
  // Covers 0x300 to 0x3ff and so encloses the next symbol, a global one at 0x380 to 0x38f that
  // comes later in the table.
  builder.AddSymbol({"local", 0x300, 0x100, STT_FUNC, STB_LOCAL, 1});
  builder.AddSymbol({"global_in_local", 0x380, 0x10, STT_FUNC, STB_GLOBAL, 1});
  // This and the next symbol both start at 0x500 and neither is STB_GLOBAL. They share 0x500 to
  // 0x50f, and the second one goes on alone to 0x51f.
  builder.AddSymbol({"weak", 0x500, 0x10, STT_FUNC, STB_WEAK, 1});
  builder.AddSymbol({"local_in_weak", 0x500, 0x20, STT_OBJECT, STB_LOCAL, 1});
  builder.AddSymbol({"empty", 0x600, 0, STT_FUNC, STB_GLOBAL, 1});
  // Two global symbols over the same 16 bytes, to show which one wins when both qualify.
  builder.AddSymbol({"global_first", 0x700, 0x10, STT_FUNC, STB_GLOBAL, 1});
  builder.AddSymbol({"global_second", 0x700, 0x10, STT_FUNC, STB_GLOBAL, 1});
  return builder;
}

class ElfMemImageLookupTest : public testing::Test {
 protected:
  ElfMemImageLookupTest() : image_(LookupBuilder().Build()) {
    // The view keeps pointing into the buffer of image_, so it is initialised only after the image
    // has been built in its final place.
    view_.Init(image_.base());
  }

  // Declared before view_, so it is constructed first and destroyed last, and the view never
  // outlives the bytes it reads.
  ElfImage image_;
  ElfMemImage view_{nullptr};
};

TEST_F(ElfMemImageLookupTest, LookupSymbolMatchesNameVersionAndType) {
  struct Case {
    const char* name;
    const char* version;
    int type;
    bool found;
    const void* address;
  };
  // "V" is a prefix of "V2", "du" a prefix of "dup", and "dupe" is longer than it. A comparison
  // that stopped at the shorter string would wrongly match them.
  const Case kCases[] = {
      {"dup", "V2", STT_FUNC, true, image_.At(0x200)},  // The first of two.
      {"dup", "V3", STT_FUNC, true, image_.At(0x210)},
      {"dup", "V2", STT_OBJECT, true, image_.At(0x218)},
      {"dup", "V3", STT_OBJECT, false, nullptr},
      {"dup", "", STT_FUNC, false, nullptr},
      {"dup", "V", STT_FUNC, false, nullptr},
      {"du", "V2", STT_FUNC, false, nullptr},
      {"dupe", "V2", STT_FUNC, false, nullptr},
      {"unversioned", "", STT_FUNC, true, image_.At(0x220)},
      {"unversioned", "libtypical.so", STT_FUNC, false, nullptr},
      {"undefined", "", STT_FUNC, true, reinterpret_cast<const void*>(0x77)},
      {"local", "libtypical.so", STT_FUNC, true, image_.At(0x300)},
      {"", "", STT_NOTYPE, true, nullptr},  // The null symbol takes part.
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "@" + c.version);
    SymbolInfo info = Untouched();
    ASSERT_EQ(view_.LookupSymbol(c.name, c.version, c.type, &info), c.found);
    // Passing no record must not change whether the symbol is found.
    EXPECT_EQ(view_.LookupSymbol(c.name, c.version, c.type, nullptr), c.found);
    if (!c.found) {
      EXPECT_TRUE(SameInfo(info, Untouched()));
      continue;
    }
    EXPECT_STREQ(info.name, c.name);
    EXPECT_STREQ(info.version, c.version);
    EXPECT_EQ(info.address, c.address);
    EXPECT_EQ(ELF64_ST_TYPE(info.symbol->st_info), c.type);
  }
}

TEST_F(ElfMemImageLookupTest, LookupByAddressPrefersGlobalSymbols) {
  // The two results differ for symbols that are not STB_GLOBAL. With a record, such a symbol is
  // written to it but the call returns false; without a record, any covering symbol makes the call
  // return true.
  struct Case {
    size_t offset;
    const char* name;  // In *info_out afterwards; null: untouched.
    bool found;
    bool found_without_info;
  };
  // At 0x505 both "weak" and "local_in_weak" cover the address, and the later one stays in the
  // record. Among global symbols the first wins, so 0x708 gives "global_first". Weak symbols count
  // as non-global here.
  const Case kCases[] = {
      {0x300, "local", false, true},
      {0x380, "global_in_local", true, true},  // Global wins over local.
      {0x38f, "global_in_local", true, true},
      {0x390, "local", false, true},
      {0x3ff, "local", false, true},
      {0x400, nullptr, false, false},         // The end is exclusive.
      {0x505, "local_in_weak", false, true},  // The last non-global.
      {0x515, "local_in_weak", false, true},
      {0x600, nullptr, false, false},  // Size 0 covers nothing.
      {0x708, "global_first", true, true},
      {0x100000, nullptr, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offset);
    SymbolInfo info = Untouched();
    EXPECT_EQ(view_.LookupSymbolByAddress(image_.At(c.offset), &info), c.found);
    if (c.name == nullptr) {
      // A null name means that nothing covers the address, so the record must still hold its
      // original pointers.
      EXPECT_TRUE(SameInfo(info, Untouched()));
    } else {
      // Checked even when the call returned false, because a covering local or weak symbol is
      // still reported through the record.
      EXPECT_STREQ(info.name, c.name);
    }
    EXPECT_EQ(view_.LookupSymbolByAddress(image_.At(c.offset), nullptr),
              c.found_without_info);
  }
}

// The values of thread-local and undefined symbols are no addresses of the
// image: they cover nothing, even where the value lies inside the image.
// An absolute symbol at the same kind of value still covers.
TEST(ElfMemImageAddressTest, ThreadLocalAndUndefinedSymbolsCoverNoAddress) {
  ElfImageBuilder builder = TypicalBuilder();
  builder.SetLinkBaseFromBuffer(0);  // Every st_value is a run-time address.
  const int imported =
      builder.AddSymbol({"imported", 0x200, 0x10, STT_FUNC, STB_GLOBAL, 0});
  builder.symbol(imported).st_shndx = SHN_UNDEF;
  builder.AddSymbol({"tls_in_image", 0x300, 0x10, STT_TLS, STB_GLOBAL, 1});
  ElfSymbolDesc tls_at_zero("tls_at_zero", 0, 8, STT_TLS, STB_GLOBAL, 1);
  // Makes st_value 0 itself, so the range is 0 to 7 and would hold both the null address and
  // address 4 if thread-local symbols took part.
  tls_at_zero.absolute = true;
  builder.AddSymbol(tls_at_zero);
  const int absolute =
      builder.AddSymbol({"absolute", 0x400, 0x10, STT_OBJECT, STB_GLOBAL, 1});
  builder.symbol(absolute).st_shndx = SHN_ABS;
  const ElfImage image = builder.Build();
  const ElfMemImage view(image.base());
  ASSERT_TRUE(view.IsPresent());

  // Two addresses for each symbol that must not cover: 0x200 and 0x20f for "imported", 0x300 and
  // 0x308 for "tls_in_image", null and 4 for "tls_at_zero".
  for (const void* address :
       {image.At(0x200), image.At(0x20f), image.At(0x300), image.At(0x308),
        static_cast<const void*>(nullptr), reinterpret_cast<const void*>(4)}) {
    SCOPED_TRACE(address);
    SymbolInfo info = Untouched();
    EXPECT_FALSE(view.LookupSymbolByAddress(address, &info));
    EXPECT_TRUE(SameInfo(info, Untouched()));
    EXPECT_FALSE(view.LookupSymbolByAddress(address, nullptr));
  }
  SymbolInfo info;
  // SHN_ABS is a reserved section index too, but its value is a real address, so 0x408 falls into
  // the range 0x400 to 0x40f.
  ASSERT_TRUE(view.LookupSymbolByAddress(image.At(0x408), &info));
  EXPECT_STREQ(info.name, "absolute");

  // Lookups by name and the walk still give them, with st_value as address.
  ASSERT_TRUE(view.LookupSymbol("imported", "", STT_FUNC, &info));
  // The kept st_value equals the buffer address here because the image is linked where it is
  // mapped.
  EXPECT_EQ(info.address, image.At(0x200));
  ASSERT_TRUE(
      view.LookupSymbol("tls_in_image", "libtypical.so", STT_TLS, &info));
  EXPECT_EQ(info.address, image.At(0x300));
  ASSERT_TRUE(
      view.LookupSymbol("tls_at_zero", "libtypical.so", STT_TLS, &info));
  EXPECT_EQ(info.address, nullptr);
}

// An absolute symbol covers its own st_value, not that value relocated,
// also where the image is relocated and the value lies above the link base.
TEST(ElfMemImageAddressTest, AbsoluteSymbolsCoverTheirValueUnrelocated) {
  // Lies above the link base of 0x1000, so relocating it by mistake would pass the check in
  // GetSymAddr and go unnoticed there.
  constexpr Elf64_Addr kAbsoluteValue = 0x7000;
  ElfImageBuilder builder = TypicalBuilder();
  builder.SetLinkBase(0x1000);
  ElfSymbolDesc absolute("absolute", kAbsoluteValue, 0x10, STT_OBJECT,
                         STB_GLOBAL, 1);
  absolute.absolute = true;
  builder.symbol(builder.AddSymbol(absolute)).st_shndx = SHN_ABS;
  const ElfImage image = builder.Build();
  const ElfMemImage view(image.base());
  ASSERT_TRUE(view.IsPresent());
  const auto* inside = reinterpret_cast<const void*>(kAbsoluteValue + 8);
  SymbolInfo info;
  ASSERT_TRUE(view.LookupSymbolByAddress(inside, &info));
  EXPECT_STREQ(info.name, "absolute");
  EXPECT_TRUE(view.LookupSymbolByAddress(inside, nullptr));
  // The place a relocated value would have pointed to: 0x7000 - 0x1000 + 8 is image offset 0x6008,
  // and nothing may be found there.
  EXPECT_FALSE(view.LookupSymbolByAddress(image.At(kAbsoluteValue - 0x1000 + 8),
                                          nullptr));
}

// The view is immutable after Init: many threads walk and look up at once.
TEST(ElfMemImageConcurrencyTest, ThreadsShareOneView) {
  ElfImageBuilder builder = TypicalBuilder();
  constexpr int kSymbols = 200;
  std::vector<std::string> names;
  for (int i = 0; i < kSymbols; ++i) {
    names.push_back("s");
    names.back() += std::to_string(i);
    // Symbol i covers the 16 bytes from 0x1000 + 16 * i without overlap, so an address inside
    // identifies exactly one symbol.
    builder.AddSymbol(
        {names.back(), 0x1000 + 16u * i, 16, STT_FUNC, STB_GLOBAL, 2});
  }
  const ElfImage image = builder.Build();
  const ElfMemImage view(image.base());
  ASSERT_TRUE(view.IsPresent());
  // Each thread writes only its own element, so the counters need no lock; they are read after the
  // threads are joined.
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the thread
    // runs. The rest is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        int walked = 0;
        for (const SymbolInfo& info : view) {
          (void)info;
          ++walked;
        }
        // The 200 added symbols plus the null symbol and "function" make 202.
        if (walked != kSymbols + 2) ++failures[t];
        // Spreads the threads over different symbols: thread 1 in round 2 looks up (37 + 22) % 200
        // = 59.
        const int i = (t * 37 + round * 11) % kSymbols;
        SymbolInfo info;
        if (!view.LookupSymbol(names[i].c_str(), "V2", STT_FUNC, &info) ||
            info.address != image.At(0x1000 + 16u * i)) {
          ++failures[t];
        }
        SymbolInfo by_address;
        // Three bytes into the symbol, so the lookup has to compare ranges; the result must be the
        // same table entry that the lookup by name gave.
        if (!view.LookupSymbolByAddress(image.At(0x1000 + 16u * i + 3),
                                        &by_address) ||
            by_address.symbol != info.symbol) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// The lookups against a plain walk with begin()/end(), over images that
// stress what the lookups remember per version index: chains out of order,
// with gaps, longer than the lookups' cache, and indices met in any order.
ElfImageBuilder ManyVersionsBuilder(int definitions) {
  ElfImageBuilder builder;
  builder.SetLinkBase(kLinkBase);
  builder.AddVersionDefinition(1, {"libmany.so"}).vd_flags = VER_FLG_BASE;
  for (int i = 2; i <= definitions; ++i) {
    // Each definition has two names, its own and "M_1" as a second one. Only the first may show up
    // as a symbol's version.
    builder.AddVersionDefinition(static_cast<Elf64_Half>(i),
                                 {elf_testing::Numbered("M_", i), "M_1"});
  }
  // Indices from high to low and back, some hidden, some repeated.
  for (int i = 0; i < 3 * definitions; ++i) {
    // Yields indices from 0 to the number of definitions. With 10 definitions the sequence starts
    // 0, 4, 8, 1, 5, so the lookups meet the indices out of order and see them again later in the
    // table.
    const int index = (i * 37 + 11) % (definitions + 1);
    // Sets the hidden bit on every fifth symbol, which must not change the version found for its
    // index.
    const Elf64_Versym hidden = i % 5 == 0 ? 0x8000 : 0;
    builder.AddSymbol(
        {elf_testing::Numbered("m", i), 0x100 + 8u * i, 8,
         static_cast<unsigned char>(i % 3 == 0 ? STT_OBJECT : STT_FUNC),
         static_cast<unsigned char>(i % 4 == 0 ? STB_WEAK : STB_GLOBAL),
         static_cast<Elf64_Versym>(index | hidden)});
  }
  return builder;
}

// Gives four overlapping symbols the same binding. At 0x245 "outer", "inner" and "same" all cover
// the address: with STB_GLOBAL the first in the table wins, with weak or local binding the last.
// "later" overlaps only the tail of "outer", from 0x2f0 to 0x2ff.
ElfImageBuilder BindingOnlyBuilder(unsigned char binding) {
  ElfImageBuilder builder = TypicalBuilder();
  builder.AddSymbol({"outer", 0x200, 0x100, STT_FUNC, binding, 2});
  builder.AddSymbol({"inner", 0x240, 0x10, STT_FUNC, binding, 1});
  builder.AddSymbol({"same", 0x240, 0x10, STT_OBJECT, binding, 0});
  builder.AddSymbol({"later", 0x2f0, 0x20, STT_FUNC, binding, 2});
  return builder;
}

ElfImageBuilder ChainOrderBuilder() {
  ElfImageBuilder builder = TypicalBuilder();
  builder.AddVersionDefinition(5, {"V5"});
  builder.AddVersionDefinition(4, {"V4"});  // Out of order: never reached.
  builder.AddVersionDefinition(7, {"V7", "V5"});
  // Raises the bound above the five definitions, so that indices 8 and 9 pass the check and run
  // off the end of the chain 1, 2, 5, 4, 7.
  builder.SetVerdefNum(9);
  for (int index = 0; index <= 9; ++index) {
    // Version indices run down from 9 to 0 while the table runs up, so the highest index is met
    // first. Indices 3, 4, 6, 8 and 9 find no definition.
    builder.AddSymbol({elf_testing::Numbered("at", index), 0x200 + 16u * index,
                       16, STT_FUNC, STB_GLOBAL,
                       static_cast<Elf64_Versym>(9 - index)});
  }
  return builder;
}

ElfImageBuilder ThreadLocalAndUndefinedBuilder() {
  ElfImageBuilder builder = TypicalBuilder();
  builder.SetLinkBaseFromBuffer(0);
  const int imported =
      builder.AddSymbol({"imported", 0x100, 0x10, STT_FUNC, STB_GLOBAL, 9});
  builder.symbol(imported).st_shndx = SHN_UNDEF;
  builder.AddSymbol({"tls", 0x100, 0x10, STT_TLS, STB_GLOBAL, 2});
  const int absolute =
      builder.AddSymbol({"absolute", 0x100, 0x10, STT_OBJECT, STB_LOCAL, 1});
  builder.symbol(absolute).st_shndx = SHN_ABS;
  return builder;
}

// Short names at the very end of the string table (no version name
// follows them), and ranges whose end wraps past 2^64.
ElfImageBuilder TableEdgesBuilder() {
  ElfImageBuilder builder = TypicalBuilder();
  // The size is 2^64 - 0x11, so start plus size wraps to 0x11 below the start: offset 0x200 gives
  // an end at offset 0x1ef. Lookups must treat such a range just as the walk does.
  builder.AddSymbol(
      {"wraps", 0x200, ~Elf64_Xword{0} - 0x10, STT_FUNC, STB_GLOBAL, 0});
  // Starts at 0xffffffffffffffdf, and adding 0x40 wraps the end round to 0x1f.
  const int high = builder.AddSymbol(
      {"high", ~Elf64_Addr{0} - 0x20, 0x40, STT_OBJECT, STB_GLOBAL, 0});
  builder.symbol(high).st_shndx = SHN_ABS;
  builder.symbol(high).absolute = true;
  // Names of three, two and one characters come last, so reading a fixed number of bytes from them
  // could run past the end of the table.
  builder.AddSymbol({"abc", 0x300, 8, STT_FUNC, STB_GLOBAL, 0});
  builder.AddSymbol({"xy", 0x308, 8, STT_FUNC, STB_GLOBAL, 0});
  builder.AddSymbol({"z", 0x310, 8, STT_FUNC, STB_GLOBAL, 0});
  // Every symbol here has version index 0, so no version name is read.
  builder.symbol(1).versym = 0;
  // A first build is needed to learn where the names lie, since the offsets are known only from
  // the finished layout.
  const ElfImage draft = builder.Build();
  // Ends the table right behind the last name: "z" takes one byte and its terminator another,
  // hence the 2.
  builder.SetStrsz(draft.layout().symbol_name_offsets.back() + 2);
  return builder;
}

// Names that agree in their first four bytes, in their last four, or in
// both but not in length or in the middle.
ElfImageBuilder NameFamiliesBuilder() {
  ElfImageBuilder builder = TypicalBuilder();
  // For example, "abcd_xyz" and "abcd__xyz" share their first and last four bytes but differ in
  // length, and "abXd_xyz" shares just the tail. Names shorter than four bytes, the empty one
  // included, have no full head or tail to compare.
  const char* const kNames[] = {"abc",      "abcd",      "abcde",    "abcdxyz",
                                "abcd_xyz", "abcd__xyz", "abXd_xyz", "abcd_xy",
                                "_xyz",     "",          "a"};
  unsigned offset = 0x200;
  for (const char* name : kNames) {
    // Consecutive 8-byte ranges without overlap, so lookups by address can also tell the similar
    // names apart.
    builder.AddSymbol({name, offset, 8, STT_FUNC, STB_GLOBAL, 2});
    offset += 8;
  }
  return builder;
}

TEST(ElfMemImageWalkEquivalenceTest, LookupsGiveTheWalksAnswers) {
  struct Case {
    const char* name;
    ElfImageBuilder builder;
  };
  ElfImageBuilder zero_symbols = TypicalBuilder();
  zero_symbols.SetSymbolCount(0);
  ElfImageBuilder chain_starts_high;
  // The chain starts at index 2, so index 1 is never reached and "global" has no version, while
  // "second" gets "V2".
  chain_starts_high.AddVersionDefinition(2, {"V2"});
  chain_starts_high.AddVersionDefinition(1, {"base"});
  chain_starts_high.AddSymbol({"global", 0x100, 8, STT_FUNC, STB_GLOBAL, 1});
  chain_starts_high.AddSymbol({"second", 0x108, 8, STT_FUNC, STB_GLOBAL, 2});
  const Case kCases[] = {
      {"typical", TypicalBuilder()},
      {"lookup fixture", LookupBuilder()},
      {"weak only", BindingOnlyBuilder(STB_WEAK)},
      {"local only", BindingOnlyBuilder(STB_LOCAL)},
      {"global only", BindingOnlyBuilder(STB_GLOBAL)},
      {"chain out of order, with gaps", ChainOrderBuilder()},
      {"chain starts above index 1", chain_starts_high},
      {"thread-local and undefined", ThreadLocalAndUndefinedBuilder()},
      {"10 definitions", ManyVersionsBuilder(10)},
      {"64 definitions", ManyVersionsBuilder(64)},
      {"100 definitions", ManyVersionsBuilder(100)},
      {"names at the table's end, wrapping ranges", TableEdgesBuilder()},
      {"names sharing heads and tails", NameFamiliesBuilder()},
      {"no symbols", zero_symbols},
  };
  // Every symbol of each table is queried; under valgrind, which the other
  // builds leave only the memory errors to find, a sample of each.
  const size_t queried = stress::UnderValgrind() ? 16 : 1000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The image must stay alive as long as the view, so both are local to one round of the loop.
    const ElfImage image = c.builder.Build();
    const ElfMemImage view(image.base());
    ASSERT_TRUE(view.IsPresent());
    elf_testing::ExpectLookupsMatchWalk(view, queried);
  }
  // An absent view has an empty walk, and lookups have to agree by finding nothing.
  elf_testing::ExpectLookupsMatchWalk(ElfMemImage(nullptr));
}

// The first report line of a child's standard error, and whether abort()
// ended it; the report is compared whole, source line included.
struct ChildOutcome {
  // True only for death by SIGABRT; a child that returned normally or died from another signal
  // gives false.
  bool aborted;
  std::string report;
};

std::string FirstFatalLine(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // Lines before the first fatal one are skipped, since other output may precede the report.
    if (line.find(": FATAL: ") != std::string::npos) return line;
  }
  return "";
}

// Used in place of EXPECT_DEATH because the caller needs the report text itself, to compare the
// reports of two runs. The child sends its standard error through a pipe, and the parent reads it
// to the end and then collects the exit status.
ChildOutcome RunInChild(const std::function<void()>& call) {
  int fds[2];
  if (pipe(fds) != 0) return {false, "pipe failed"};
  (void)std::fflush(nullptr);
  // Output still buffered at this point would exist in both processes and could be written twice,
  // hence the flush just before.
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    // Standard error now refers to the pipe, so neither original descriptor is needed in the
    // child.
    close(fds[0]);
    close(fds[1]);
    call();
    // Reached only if the call returned. _exit skips exit handlers and static destructors, which
    // belong to the parent's run of the test program.
    _exit(0);
  }
  // The parent's copy of the write end must go first: while it is open, read would never report
  // the end of the output.
  close(fds[1]);
  std::string output;
  char buffer[512];
  // Reads everything before waiting for the child. In the opposite order, a child that filled the
  // pipe would block on its write while the parent waited for it to end.
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    // A read interrupted by a signal is tried again, so that the report is not cut short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // The signal is compared with SIGABRT so that a crash such as a segmentation fault does not pass
  // for a failed check.
  return {WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT,
          FirstFatalLine(output)};
}

// The loop body is empty because advancing the iterator already reads each symbol and its version,
// which is where the checks fail.
void WalkAll(const ElfMemImage& view) {
  for (auto it = view.begin(); it != view.end(); ++it) {
  }
}

TEST(ElfMemImageFatalImageDeathTest, WalkReportsTheFirstFailedCheck) {
  for (const elf_testing::FatalImageCase& c : elf_testing::FatalImageCases()) {
    SCOPED_TRACE(c.name);
    const ElfImage image = elf_testing::BuildFatalImage(c);
    const ElfMemImage view(image.base());
    // The fault is not noticed when the view is set up; it surfaces only when the walk gets to the
    // faulty symbols.
    ASSERT_TRUE(view.IsPresent());
    EXPECT_DEATH(WalkAll(view), elf_testing::FatalReportPattern(c));
  }
}

// Every lookup that goes past the faulty symbols fails with exactly the
// walk's report; one that stops at "before", ahead of them, returns.
TEST(ElfMemImageFatalImageDeathTest, LookupsFailWithTheWalksReport) {
  for (const elf_testing::FatalImageCase& c : elf_testing::FatalImageCases()) {
    SCOPED_TRACE(c.name);
    const ElfImage image = elf_testing::BuildFatalImage(c);
    const ElfMemImage view(image.base());
    ASSERT_TRUE(view.IsPresent());
    // The walk's report is the reference that each lookup's report is compared with below.
    const ChildOutcome walk = RunInChild([&] { WalkAll(view); });
    ASSERT_TRUE(walk.aborted);
    EXPECT_THAT(walk.report,
                testing::ContainsRegex(elf_testing::FatalReportPattern(c)));
    // The lookups write to this record inside forked children, so the parent's copy does not
    // change until the lookups at the end.
    SymbolInfo info;
    // None of these can be answered by a symbol ahead of the faulty ones, so each has to go on
    // until it meets the fault. They cover both kinds of lookup, with and without a record.
    const std::pair<const char*, std::function<void()>> kLookups[] = {
        {"by a name no symbol has",
         [&] { view.LookupSymbol("none", "", STT_FUNC, &info); }},
        {"by a faulty symbol's name",
         [&] { view.LookupSymbol("f", "no such version", STT_FUNC, &info); }},
        {"by a faulty symbol's name, any type",
         [&] { view.LookupSymbol("f", "", STT_OBJECT, nullptr); }},
        {"by an address no symbol covers",
         [&] { view.LookupSymbolByAddress(image.base(), &info); }},
        {"by an address no symbol covers, without a record",
         [&] { view.LookupSymbolByAddress(image.base(), nullptr); }},
    };
    for (const auto& lookup : kLookups) {
      SCOPED_TRACE(lookup.first);
      const ChildOutcome outcome = RunInChild(lookup.second);
      EXPECT_TRUE(outcome.aborted);
      // The whole line is compared, so a lookup that failed a different check, or the same one at
      // another source line, would not pass.
      EXPECT_EQ(outcome.report, walk.report);
    }
    const void* before = image.At(elf_testing::kBeforeOffset);
    // Runs in this process and not in a child: the lookup must stop at "before" and return, and
    // reading on would abort the test.
    ASSERT_TRUE(view.LookupSymbol("before", "", STT_FUNC, &info));
    EXPECT_EQ(info.address, before);
    EXPECT_TRUE(view.LookupSymbolByAddress(before, &info));
    EXPECT_TRUE(view.LookupSymbolByAddress(before, nullptr));
  }
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
