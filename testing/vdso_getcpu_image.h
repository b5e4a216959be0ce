// Made-up vDSO images that define a getcpu, for the tests of how the library
// finds and binds one.
#ifndef ZARNET_TESTING_VDSO_GETCPU_IMAGE_H_
#define ZARNET_TESTING_VDSO_GETCPU_IMAGE_H_

#include <elf.h>

#include "testing/elf_image_builder.h"

namespace zarnet {
namespace testing_support {

// An image that defines "__vdso_getcpu" at `version` with type `type`, its
// run-time address being `routine`; the caller may still change its layout
// (UseGnuHashOnly(), ...) before it builds it.
inline elf_testing::ElfImageBuilder GetcpuImageBuilder(const char* version,
                                                       unsigned char type,
                                                       const void* routine) {
  elf_testing::ElfImageBuilder builder;
  builder.AddVersionDefinition(1, {"linux-vdso.so.1"});
  builder.AddVersionDefinition(2, {version});
  elf_testing::ElfSymbolDesc getcpu("__vdso_getcpu", 0, 16, type, STB_GLOBAL,
                                    2);
  getcpu.runtime_address = routine;
  builder.AddSymbol(getcpu);
  return builder;
}

inline elf_testing::ElfImage GetcpuImage(const char* version,
                                         unsigned char type,
                                         const void* routine) {
  return GetcpuImageBuilder(version, type, routine).Build();
}

}  // namespace testing_support
}  // namespace zarnet

#endif  // ZARNET_TESTING_VDSO_GETCPU_IMAGE_H_
