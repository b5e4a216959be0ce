// CheckElfMemImage over synthetic images: its verdict against the view's own
// behaviour, and its reads against the exact ranges it is given, with the
// image placed right before an inaccessible page.
#include "debugging/internal/elf_mem_image_check.h"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/tests/stress/stress_env.h"
#include "testing/elf_fatal_images.h"
#include "testing/elf_image_builder.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using elf_testing::ElfImage;
using elf_testing::ElfImageBuilder;
using elf_testing::ElfPart;
using elf_testing::ElfPhdrDesc;
using testing::HasSubstr;
using Verdict = ElfImageCheck::Verdict;

// With a link base other than zero, the addresses in the image differ from plain offsets, so code
// that forgets to subtract the base reads the wrong place.
constexpr Elf64_Addr kLinkBase = 0x400000;

// The image has four symbols, since entry 0 of an ELF symbol table is the null symbol: "function"
// is symbol 1, "tls" 2 and "imported" 3. The cases below rely on this numbering and on there being
// two version definitions.
ElfImageBuilder TypicalBuilder() {
  ElfImageBuilder builder;
  builder.SetLinkBase(kLinkBase);
  builder.AddVersionDefinition(1, {"libtypical.so"}).vd_flags = VER_FLG_BASE;
  builder.AddVersionDefinition(2, {"V2"});
  builder.AddSymbol({"function", 0x100, 16, STT_FUNC, STB_GLOBAL, 2});
  builder.AddSymbol({"tls", 0x0, 8, STT_TLS, STB_GLOBAL, 2});
  const int imported =
      builder.AddSymbol({"imported", 0, 0, STT_FUNC, STB_GLOBAL, 7});
  // Version index 7 is above the two definitions, yet the unchanged image is expected to be
  // kPresent. The limit on version indexes must therefore not be applied to undefined symbols.
  builder.symbol(imported).st_shndx = SHN_UNDEF;
  return builder;
}

// A copy of an image's bytes that ends where an inaccessible page begins, so
// that a read past the image's last byte faults.
class GuardedCopy {
 public:
  explicit GuardedCopy(const ElfImage& image, size_t shift = 0)
      : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    // Rounding up to 16 keeps the copy as aligned as its source needs, and `shift` then moves it
    // off that alignment. For 1008 bytes, shift 0 gives 1008 and the copy ends exactly at the
    // guard page; shift 4 gives 1024 and a base 4 bytes past a 16-byte boundary.
    const size_t used = (image.size() + shift + 15) / 16 * 16;
    // The used bytes are rounded up to whole pages and one more page is added as the guard. With
    // 4096-byte pages, 1008 used bytes map 8192.
    mapped_ = (used + page_ - 1) / page_ * page_ + page_;
    void* area = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(area, MAP_FAILED);
    area_ = static_cast<unsigned char*>(area);
    base_ = area_ + mapped_ - page_ - used + shift;
    // This is a plain byte copy, so it suits images whose entries are stored as linked. Run-time
    // addresses inside the image would still point into the source.
    std::memcpy(base_, image.base(), image.size());
    size_ = image.size();
    // Only the last page loses its access; the pages that hold the copy stay readable.
    mprotect(area_ + mapped_ - page_, page_, PROT_NONE);
  }
  // The destructor unmaps the area, so a copied object would unmap the same pages twice.
  GuardedCopy(const GuardedCopy&) = delete;
  GuardedCopy& operator=(const GuardedCopy&) = delete;
  ~GuardedCopy() { munmap(area_, mapped_); }

  const unsigned char* base() const { return base_; }
  ReadableRange whole() const { return {base_, size_}; }
  // The image without the byte at `offset`.
  std::vector<ReadableRange> Without(size_t offset) const {
    // `offset` must be below size_, or the second length wraps around. For 100 bytes and offset 30
    // the ranges are 30 bytes from 0 and 69 bytes from 31. Offset 0 yields an empty first range,
    // which the check has to accept as sorted.
    return {{base_, offset}, {base_ + offset + 1, size_ - offset - 1}};
  }

 private:
  size_t page_;
  // The length includes the guard page, because munmap has to release that too.
  size_t mapped_ = 0;
  unsigned char* area_ = nullptr;
  unsigned char* base_ = nullptr;
  size_t size_ = 0;
};

ElfImageCheck CheckWhole(const GuardedCopy& copy) {
  const ReadableRange range = copy.whole();
  return CheckElfMemImage(copy.base(), &range, 1);
}

// Everything the check vouches for: Init, a full walk and both lookups.
void ViewEverything(const void* base) {
  // Call this only for images that the check did not refuse, since the view reads the tables
  // without being given any ranges.
  const ElfMemImage view(base);
  int walked = 0;
  for (auto it = view.begin(); it != view.end(); ++it) {
    ElfMemImage::SymbolInfo info;
    // Each symbol is looked up by its own name, version and type, so the lookups run over the
    // whole table. Their results are ignored: what counts here is that no read faults and the
    // process survives.
    view.LookupSymbol(it->name, it->version, ELF64_ST_TYPE(it->symbol->st_info),
                      &info);
    view.LookupSymbolByAddress(it->address, &info);
    ++walked;
  }
  // This must hold for absent images as well, because AgreesWithTheView passes those here too.
  EXPECT_EQ(walked, view.GetNumSymbols());
}

struct CheckCase {
  const char* name;
  // The change is applied to a new typical builder for each case, so cases cannot affect one
  // another.
  std::function<void(ElfImageBuilder&)> change;
  Verdict verdict;
  const char* reason;  // A part of the reason; "" for kPresent.
};

// GoogleTest finds this overload through the namespace of CheckCase and prints the name instead of
// the object's raw bytes.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

// kAbsent stands for images that the view itself reports as not present, and kUnsafe for those
// that it must not be given at all. Each row changes little, so that the expected reason is the
// first one the check meets.
const CheckCase kCases[] = {
    {"typical", [](ElfImageBuilder&) {}, Verdict::kPresent, ""},
    {"loader-rebased entries",
     [](ElfImageBuilder& b) {
       b.SetLinkBase(0).StoreRelocated(
           {DT_HASH, DT_STRTAB, DT_SYMTAB, DT_VERSYM});
     },
     Verdict::kPresent, ""},
    {"bad magic", [](ElfImageBuilder& b) { b.SetIdentByte(EI_MAG1, 'e'); },
     Verdict::kAbsent, "not a 64-bit little-endian ELF image"},
    {"no PT_LOAD",
     [](ElfImageBuilder& b) {
       b.SetProgramHeaders({ElfPhdrDesc(PT_DYNAMIC, ElfPart::kDynamic)});
     },
     Verdict::kAbsent, "no loadable segment (PT_LOAD)"},
    {"no PT_DYNAMIC",
     [](ElfImageBuilder& b) { b.SetProgramHeaders({ElfPhdrDesc(PT_LOAD)}); },
     Verdict::kAbsent, "no dynamic section (PT_DYNAMIC)"},
    {"GNU hash only", [](ElfImageBuilder& b) { b.UseGnuHashOnly(); },
     Verdict::kAbsent, "no SysV hash table (DT_HASH)"},
    {"no DT_STRSZ", [](ElfImageBuilder& b) { b.OmitDynamic(DT_STRSZ); },
     Verdict::kAbsent, "(DT_SYMTAB, DT_STRTAB, DT_STRSZ)"},
    {"no DT_VERDEFNUM", [](ElfImageBuilder& b) { b.OmitDynamic(DT_VERDEFNUM); },
     Verdict::kAbsent, "no symbol versions"},
    {"dynamic section far away",
     [](ElfImageBuilder& b) {
       ElfPhdrDesc dynamic(PT_DYNAMIC);
       // The sum is 0x10000400000, the address that the expected reason quotes.
       dynamic.p_vaddr = kLinkBase + (uint64_t{1} << 40);
       b.SetProgramHeaders({ElfPhdrDesc(PT_LOAD), dynamic});
     },
     Verdict::kUnsafe, "the dynamic section (p_vaddr 0x10000400000) lies"},
    {"nchain past the image",
     [](ElfImageBuilder& b) { b.SetSymbolCount(100000); }, Verdict::kUnsafe,
     "DT_SYMTAB: 100000 symbols (nchain) do not fit in the readable memory"},
    {"nchain above INT_MAX",
     [](ElfImageBuilder& b) { b.SetSymbolCount(0x80000000); }, Verdict::kUnsafe,
     "nchain 2147483648 is too large"},
    {"misaligned DT_SYMTAB",
     [](ElfImageBuilder& b) {
       // Elf64_Sym has 64-bit members and needs 8-byte alignment, so 4 bytes past the table's
       // start is already misaligned.
       b.AddDynamicAddress(DT_SYMTAB, ElfPart::kDynsym, 4);
     },
     Verdict::kUnsafe, "DT_SYMTAB is misaligned"},
    {"misaligned DT_VERDEF",
     [](ElfImageBuilder& b) {
       // The widest members of Elf64_Verdef are 32 bits, so it needs 4-byte alignment only. A
       // shift of 4 would not do here; 2 does.
       b.AddDynamicAddress(DT_VERDEF, ElfPart::kVerdef, 2);
     },
     Verdict::kUnsafe, "DT_VERDEF is misaligned"},
    {"DT_STRSZ past the image", [](ElfImageBuilder& b) { b.SetStrsz(1 << 20); },
     Verdict::kUnsafe,
     "DT_STRTAB: 1048576 bytes of strings (DT_STRSZ) do not fit"},
    {"names cut off by DT_STRSZ", [](ElfImageBuilder& b) { b.SetStrsz(3); },
     Verdict::kUnsafe,
     "version definition 0: vda_name is not a NUL-terminated"},
    {"defined symbol above DT_VERDEFNUM",
     [](ElfImageBuilder& b) { b.symbol(1).versym = 3; }, Verdict::kUnsafe,
     "symbol 1: version index 3 is above DT_VERDEFNUM (2)"},
    {"hidden bit masked off",
     [](ElfImageBuilder& b) { b.symbol(1).versym = 0x8002; }, Verdict::kPresent,
     ""},
    {"three entries in a definition",
     [](ElfImageBuilder& b) {
       b.AddVersionDefinition(3, {"V3"}).vd_cnt = 3;
       // Pointing symbol 1 at the definition is what causes the refusal. The same definition with
       // no symbol using it is kPresent in a later case.
       b.symbol(1).versym = 3;
     },
     Verdict::kUnsafe, "version definition 3 has vd_cnt 3"},
    // Index 3 names a gap: its walk stops at definition 4, which does not
    // define it, so the view reads no entry count for it.
    {"version index naming a gap before a bad definition",
     [](ElfImageBuilder& b) {
       b.AddVersionDefinition(4, {"V4"}).vd_cnt = 3;
       b.symbol(1).versym = 3;
     },
     Verdict::kPresent, ""},
    {"version index past a gap naming a bad definition",
     [](ElfImageBuilder& b) {
       b.AddVersionDefinition(4, {"V4"}).vd_cnt = 3;
       b.symbol(1).versym = 3;
       // Index 4 must not be above DT_VERDEFNUM, or the image would be refused for that before its
       // vd_cnt mattered.
       b.SetVerdefNum(4);
       // Symbol 1 still names the gap at 3 and its walk stops at definition 4 without needing its
       // count. This later symbol does need it, so the earlier walk must not settle the matter for
       // definition 4.
       b.AddSymbol({"g", 0x200, 8, STT_FUNC, STB_GLOBAL, 4});
     },
     Verdict::kUnsafe, "version definition 4 has vd_cnt 3"},
    {"three entries in a definition no symbol uses",
     [](ElfImageBuilder& b) { b.AddVersionDefinition(3, {"V3"}).vd_cnt = 3; },
     Verdict::kPresent, ""},
    {"chain longer than DT_VERDEFNUM",
     [](ElfImageBuilder& b) { b.SetVerdefNum(1); }, Verdict::kUnsafe,
     "longer than DT_VERDEFNUM (1)"},
    {"vd_next out of the image",
     [](ElfImageBuilder& b) {
       b.AddVersionDefinition(3, {"V3"}).vd_next = 0x100000;
       // The three definitions take positions 0 to 2 on the chain. A count of 4 makes the check
       // follow the last vd_next, 0x100000 bytes on, to position 3, the number in the reason.
       b.SetVerdefNum(4);
     },
     Verdict::kUnsafe,
     "version definition 3 lies outside the readable memory (vd_next)"},
    {"symbol at the link base",
     [](ElfImageBuilder& b) { b.symbol(1).value = 0; }, Verdict::kUnsafe,
     "symbol 1: st_value 0x400000 is not above the link base 0x400000"},
};

class ElfMemImageCheckTest : public testing::TestWithParam<CheckCase> {};

TEST_P(ElfMemImageCheckTest, AgreesWithTheView) {
  ElfImageBuilder builder = TypicalBuilder();
  GetParam().change(builder);
  const ElfImage image = builder.Build();
  // Loader-rebased entries hold run-time addresses: check in place.
  const ReadableRange range{image.base(), image.size()};
  const ElfImageCheck result = CheckElfMemImage(image.base(), &range, 1);
  EXPECT_EQ(result.verdict, GetParam().verdict) << result.reason;
  EXPECT_THAT(result.reason, HasSubstr(GetParam().reason));
  if (GetParam().verdict == Verdict::kPresent) {
    // Every string contains "", so the substring match above proves nothing for kPresent and the
    // empty reason is tested by itself.
    EXPECT_STREQ(result.reason, "");
  }
  // An image found unsafe is never handed to the view, which could fault or end the process on it.
  // The comparison uses the check's own result, so a wrong verdict still shows whether the two
  // agree.
  if (result.verdict != Verdict::kUnsafe) {
    EXPECT_EQ(ElfMemImage(image.base()).IsPresent(),
              result.verdict == Verdict::kPresent);
    ViewEverything(image.base());
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "no PT_LOAD" becomes
// "no_PT_LOAD". Names that differ only in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Cases, ElfMemImageCheckTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CheckCase>& param) {
                           std::string name = param.param.name;
                           for (char& c : name) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char may hold.
                             if (!std::isalnum(static_cast<unsigned char>(c))) {
                               c = '_';
                             }
                           }
                           return name;
                         });

// Each part of the image is read: a range without its first byte is refused
// with the part's name, and the whole image, ending at an inaccessible page,
// is viewed without a fault.
TEST(ElfMemImageCheckBoundsTest, EveryTableMustLieInTheRanges) {
  const ElfImage image = TypicalBuilder().Build();
  const GuardedCopy copy(image);
  // The complete copy has to pass first; only then can a refusal below be put down to the one
  // missing byte.
  ASSERT_EQ(CheckWhole(copy).verdict, Verdict::kPresent);
  ViewEverything(copy.base());

  const auto& layout = image.layout();
  // Several offsets aim at a table's last byte, to show that its whole length is checked.
  // Elf64_Sym has 24 bytes, so 3 * 24 + 23 is the last byte of four symbols, and 7 is the last of
  // four 2-byte version entries. In DT_HASH, 4 is the start of the second header word. One
  // Elf64_Dyn into the dynamic section, the first entry is readable but DT_NULL has not been
  // reached.
  const struct {
    size_t offset;
    const char* reason;
  } kParts[] = {
      {0, "the ELF header lies outside"},
      {sizeof(Elf64_Ehdr), "program header 0 lies outside"},
      {layout.OffsetOf(ElfPart::kDynamic), "the dynamic section (p_vaddr"},
      {layout.OffsetOf(ElfPart::kDynamic) + sizeof(Elf64_Dyn),
       "the dynamic section lies outside the readable memory before DT_NULL"},
      {layout.OffsetOf(ElfPart::kHash) + 4, "DT_HASH: 2 header words"},
      {layout.OffsetOf(ElfPart::kDynsym) + sizeof(Elf64_Sym) * 3 + 23,
       "DT_SYMTAB: 4 symbols"},
      {layout.OffsetOf(ElfPart::kVersym) + 7, "DT_VERSYM: 4 entries"},
      {layout.OffsetOf(ElfPart::kVerdef), "DT_VERDEF lies outside"},
      {layout.verdef_offsets[1] + sizeof(Elf64_Verdef) + 7,
       "version definition 1 lies outside"},
      {layout.OffsetOf(ElfPart::kDynstr), "DT_STRTAB: "},
  };
  for (const auto& part : kParts) {
    SCOPED_TRACE(part.reason);
    const std::vector<ReadableRange> ranges = copy.Without(part.offset);
    const ElfImageCheck result =
        CheckElfMemImage(copy.base(), ranges.data(), ranges.size());
    EXPECT_EQ(result.verdict, Verdict::kUnsafe);
    EXPECT_THAT(result.reason, HasSubstr(part.reason));
  }
}

TEST(ElfMemImageCheckBoundsTest, TouchingRangesServeAsOne) {
  const ElfImage image = TypicalBuilder().Build();
  const GuardedCopy copy(image);
  // An Elf64_Sym has 24 bytes, so offset 30 falls 6 bytes into symbol 1. That entry spans both
  // ranges and is readable only if they are joined.
  const size_t middle = image.layout().OffsetOf(ElfPart::kDynsym) + 30;
  const ReadableRange touching[] = {
      {copy.base(), middle}, {copy.base() + middle, image.size() - middle}};
  EXPECT_EQ(CheckElfMemImage(copy.base(), touching, 2).verdict,
            Verdict::kPresent);
  // The same two ranges in the wrong order cover the same bytes, but the caller must pass them
  // sorted, and the check refuses them instead of sorting.
  const ReadableRange unsorted[] = {touching[1], touching[0]};
  const ElfImageCheck result = CheckElfMemImage(copy.base(), unsorted, 2);
  EXPECT_EQ(result.verdict, Verdict::kUnsafe);
  EXPECT_STREQ(result.reason,
               "the readable ranges are not sorted and disjoint");
}

TEST(ElfMemImageCheckBoundsTest, BasesTheViewCannotUse) {
  const ElfImage image = TypicalBuilder().Build();
  // The base lies 4 bytes past a 16-byte boundary, while Elf64_Ehdr needs 8-byte alignment.
  const GuardedCopy shifted(image, 4);
  const ElfImageCheck misaligned = CheckWhole(shifted);
  EXPECT_EQ(misaligned.verdict, Verdict::kUnsafe);
  EXPECT_STREQ(misaligned.reason, "the ELF header is misaligned");

  // The sentinel gets a range of its own, so the refusal is not merely due to an empty list of
  // ranges.
  const ReadableRange sentinel{ElfMemImage::kInvalidBase, sizeof(int)};
  EXPECT_EQ(CheckElfMemImage(ElfMemImage::kInvalidBase, &sentinel, 1).verdict,
            Verdict::kUnsafe);
  // A null base means that there is no image, hence kAbsent even without ranges. A real base
  // without ranges is kUnsafe, because not even its header may be read.
  EXPECT_EQ(CheckElfMemImage(nullptr, nullptr, 0).verdict, Verdict::kAbsent);
  EXPECT_EQ(CheckElfMemImage(image.base(), nullptr, 0).verdict,
            Verdict::kUnsafe);
}

// The images on which the view ends the process, whatever the order in
// which their faults meet, are all refused.
TEST(ElfMemImageCheckFatalTest, RefusesEveryImageTheViewDiesOn) {
  for (const elf_testing::FatalImageCase& c : elf_testing::FatalImageCases()) {
    SCOPED_TRACE(c.name);
    const ElfImage image = elf_testing::BuildFatalImage(c);
    const ReadableRange range{image.base(), image.size()};
    const ElfImageCheck result = CheckElfMemImage(image.base(), &range, 1);
    EXPECT_EQ(result.verdict, Verdict::kUnsafe);
    // A refusal must also say why. The view is not built here, since it would end the test
    // process.
    EXPECT_STRNE(result.reason, "");
  }
}

// Symbols times the depth of their definitions on the chain is the work of
// the view's walk and of the check alike, counted both where the check walks
// the chain for each symbol (an index above the cache) and where it finds the
// stop cached (an index below it, whose walk passes every definition but the
// last: the ones before it repeat index 1).
TEST(ElfMemImageCheckBudgetTest, RefusesAWalkAboveTheBudget) {
  struct Shape {
    const char* name;
    bool cached;
  };
  // Under valgrind the walks alone, 16 M checked reads, take minutes; the
  // other builds run them.
  std::vector<Shape> shapes = {{"stop cached", true}};
  if (!stress::UnderValgrind()) shapes.push_back({"walked per symbol", false});
  const auto build = [](int definitions, int symbols, bool cached) {
    ElfImageBuilder builder;
    builder.SetLinkBase(kLinkBase);
    // Index 63 lies in the cached part and 64 or more does not, which is how the two shapes reach
    // different paths. Uncached indexes run up to the number of definitions, which must stay below
    // 0x8000, the hidden bit of a version entry.
    const int deepest = cached ? 63 : definitions;
    for (int i = 1; i <= definitions; ++i) {
      // For 64 definitions the cached shape gets index 1 sixty-three times and then 63, while the
      // other gets 1 to 64. In both, the index that the symbols use comes last, so each walk
      // covers the full chain.
      const int index = !cached ? i : i < definitions ? 1 : deepest;
      builder.AddVersionDefinition(static_cast<Elf64_Half>(index), {"V"});
    }
    for (int i = 0; i < symbols; ++i) {
      builder.AddSymbol({"f", 0x100, 1, STT_FUNC, STB_GLOBAL,
                         static_cast<Elf64_Versym>(deepest)});
    }
    return builder.Build();
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // This costs 64 * 64 = 4096 steps, far below the limit, and shows that the shape itself is
    // acceptable.
    const ElfImage affordable = build(64, 64, shape.cached);
    const ReadableRange small{affordable.base(), affordable.size()};
    EXPECT_EQ(CheckElfMemImage(affordable.base(), &small, 1).verdict,
              Verdict::kPresent);

    // The walks take 4000 * 5000 = 20,000,000 steps, above the limit of 16,777,216. The reason
    // counts 4001 symbols because the null symbol at entry 0 is included.
    const ElfImage costly = build(5000, 4000, shape.cached);
    const ReadableRange large{costly.base(), costly.size()};
    const ElfImageCheck result = CheckElfMemImage(costly.base(), &large, 1);
    EXPECT_EQ(result.verdict, Verdict::kUnsafe);
    EXPECT_THAT(result.reason,
                HasSubstr("more than 16777216 steps along the version "
                          "definition chain (5000 definitions, 4001 symbols)"));
  }
}

// What the loader loaded, the vDSO among it, is never refused, and the
// check agrees with the view on whether each object is usable.
TEST(ElfMemImageCheckRealTest, AgreesWithTheViewOnEveryLoadedObject) {
  struct LoadedObject {
    std::string name;
    const void* base;
    std::vector<ReadableRange> segments;
  };
  std::vector<LoadedObject> objects;
  // The callback only collects; the checks run after the iteration has ended. The name is copied
  // into a std::string, so it does not depend on the loader's own storage.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        LoadedObject object{info->dlpi_name, nullptr, {}};
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const Elf64_Phdr& phdr = info->dlpi_phdr[i];
          // Segments without PF_R are left out, because the check reads whatever the ranges cover.
          if (phdr.p_type != PT_LOAD || (phdr.p_flags & PF_R) == 0) continue;
          const auto start = info->dlpi_addr + phdr.p_vaddr;
          if (object.base == nullptr) {
            // Subtracting p_offset gives the address that corresponds to file offset 0, where the
            // ELF header is. A segment at 0x5000 with p_offset 0x1000 gives base 0x4000.
            object.base = reinterpret_cast<const void*>(start - phdr.p_offset);
          }
          // ELF requires PT_LOAD entries in ascending p_vaddr order, so the ranges come out sorted
          // as the check demands.
          object.segments.push_back(
              {reinterpret_cast<const void*>(start), phdr.p_memsz});
        }
        static_cast<std::vector<LoadedObject>*>(data)->push_back(object);
        // A value other than 0 would stop the iteration after this object.
        return 0;
      },
      &objects);
  int present = 0;
  for (const LoadedObject& object : objects) {
    SCOPED_TRACE(object.name);
    const ElfImageCheck result = CheckElfMemImage(
        object.base, object.segments.data(), object.segments.size());
    // kAbsent is acceptable here, for instance for a library that has only a GNU hash table; the
    // next expectation makes sure that the view says the same.
    EXPECT_NE(result.verdict, Verdict::kUnsafe) << result.reason;
    EXPECT_EQ(ElfMemImage(object.base).IsPresent(),
              result.verdict == Verdict::kPresent)
        << result.reason;
    present += result.verdict == Verdict::kPresent;
  }
  // If every object were absent, the loop would pass without a single full check, so at least one
  // must be present.
  EXPECT_GT(present, 0) << "neither the vDSO nor the C library was checked";
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
