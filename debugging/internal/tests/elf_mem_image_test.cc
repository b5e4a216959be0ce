#include "debugging/internal/elf_mem_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include "testing/elf_image_builder.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using elf_testing::ElfImage;
using elf_testing::ElfImageBuilder;

TEST(ElfMemImageTest, DefaultImageIsPresent) {
  ElfImageBuilder builder;
  builder.SetLinkBase(0x1000);
  builder.AddVersionDefinition(1, {"libx.so"});
  builder.AddVersionDefinition(2, {"X_1.0"});
  builder.AddSymbol({"f", 0x100, 16, STT_FUNC, STB_GLOBAL, 2});
  const ElfImage image = builder.Build();
  ElfMemImage view(image.base());
  ASSERT_TRUE(view.IsPresent());
  ElfMemImage::SymbolInfo info;
  ASSERT_TRUE(view.LookupSymbol("f", "X_1.0", STT_FUNC, &info));
  EXPECT_EQ(info.address, image.At(0x100));
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
