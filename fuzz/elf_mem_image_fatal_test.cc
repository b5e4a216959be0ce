// The images that the fuzzer never generates because a reader must end the
// process on them: one image of each fatal kind, with the exact report.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "debugging/internal/elf_mem_image.h"
#include "testing/elf_image_builder.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using elf_testing::ElfImage;
using elf_testing::ElfImageBuilder;
using elf_testing::ElfSymbolDesc;

constexpr Elf64_Addr kLinkBase = 0x400000;

// A death-test pattern that matches `text` literally.
std::string Literal(const std::string& text) {
  std::string pattern;
  for (const char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern;
}

std::string Report(const std::string& condition, const std::string& message) {
  return "elf_mem_image\\.cc:[0-9]+: FATAL: " +
         Literal("Check " + condition + " failed: " + message);
}

// Definitions 1 ("libt.so") and 2 ("T_1"), and DT_VERDEFNUM 2.
ElfImageBuilder VersionedBuilder() {
  ElfImageBuilder builder;
  builder.SetLinkBase(kLinkBase);
  builder.AddVersionDefinition(1, {"libt.so"});
  builder.AddVersionDefinition(2, {"T_1"});
  return builder;
}

void WalkAll(const ElfImage& image) {
  const ElfMemImage view(image.base());
  ASSERT_TRUE(view.IsPresent());
  for (auto it = view.begin(); it != view.end(); ++it) {
  }
}

TEST(ElfMemImageFatalDeathTest, DefinedSymbolVersionPastVerdefnum) {
  // The hidden bit is masked off first, so 0x8003 is index 3 as well.
  for (const Elf64_Versym versym :
       {Elf64_Versym{3}, Elf64_Versym{0x8003}, Elf64_Versym{0x7fff}}) {
    SCOPED_TRACE(versym);
    ElfImageBuilder builder = VersionedBuilder();
    builder.AddSymbol({"f", 0x10, 8, STT_FUNC, STB_GLOBAL, versym});
    const ElfImage image = builder.Build();
    EXPECT_DEATH(WalkAll(image),
                 Report("0 <= index && static_cast<size_t>(index) <= "
                        "verdefnum_",
                        "index out of range"));
  }
}

TEST(ElfMemImageFatalDeathTest, ReachedDefinitionWithWrongEntryCount) {
  for (const Elf64_Half vd_cnt : {Elf64_Half{0}, Elf64_Half{3}}) {
    SCOPED_TRACE(vd_cnt);
    ElfImageBuilder builder;
    builder.SetLinkBase(kLinkBase);
    builder.AddVersionDefinition(1, {"libt.so"});
    builder.AddVersionDefinition(2, {"T_1", "libt.so"}).vd_cnt = vd_cnt;
    builder.AddSymbol({"f", 0x10, 8, STT_FUNC, STB_GLOBAL, 2});
    const ElfImage image = builder.Build();
    EXPECT_DEATH(WalkAll(image), Report("version_definition->vd_cnt == 1 || "
                                        "version_definition->vd_cnt == 2",
                                        "wrong number of entries"));
  }
}

TEST(ElfMemImageFatalDeathTest, RelocatedSymbolAtOrBelowLinkBase) {
  for (const Elf64_Addr st_value : {kLinkBase, kLinkBase - 1, Elf64_Addr{0}}) {
    SCOPED_TRACE(st_value);
    ElfImageBuilder builder = VersionedBuilder();
    ElfSymbolDesc symbol("f", st_value, 8, STT_OBJECT, STB_GLOBAL, 2);
    symbol.absolute = true;  // st_value as given, in an ordinary section.
    builder.AddSymbol(symbol);
    const ElfImage image = builder.Build();
    EXPECT_DEATH(WalkAll(image),
                 Report("link_base_ < sym->st_value", "symbol out of range"));
  }
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
