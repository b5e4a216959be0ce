// Uses each capability of the library and checks its answers. The packaging
// checks (scripts/check-consumers, the ctest label "packaging") build it
// against install trees, shared and static, through CMake's find_package and
// through pkg-config, against the Debian packages, inside parent projects that
// take the library in as a subproject, and into a shared object of its own
// (ZARNET_CONSUMER_IN_LIBRARY: the checks are then ZarnetConsumerMain).
#include <sched.h>
#include <sys/auxv.h>

#include <cstdio>
#include <cstring>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/vdso_support.h"
#include "debugging/internal/version.h"

namespace {

using zarnet::debugging_internal::AddressIsReadable;
using zarnet::debugging_internal::ElfMemImage;
using zarnet::debugging_internal::GetCPU;
using zarnet::debugging_internal::VDSOSupport;

int failures = 0;

void Expect(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok) ++failures;
}

}  // namespace

#ifdef ZARNET_CONSUMER_IN_LIBRARY
extern "C" __attribute__((visibility("default"))) int ZarnetConsumerMain() {
#else
int main() {
#endif
  // The packaging checks compare this line with the project's version.
  std::printf("zarnet %s\n", ZARNET_VERSION_STRING);
  int local = 0;
  Expect(AddressIsReadable(&local), "a stack variable is readable");
  Expect(!AddressIsReadable(nullptr), "null is not readable");

  const void* base = reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR));
  const ElfMemImage image(base);
  Expect(image.IsPresent() == (base != nullptr),
         "ElfMemImage views the vDSO exactly when there is one");
  Expect(VDSOSupport::Init() == base, "VDSOSupport::Init finds the same base");

  ElfMemImage::SymbolInfo info{};
  const bool found =
      VDSOSupport().LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &info);
  Expect(found == (base != nullptr), "__vdso_getcpu is found in the vDSO");

  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof(allowed), &allowed);
  const int cpu = GetCPU();
  Expect(cpu >= 0 && cpu < CPU_SETSIZE &&
             CPU_ISSET(static_cast<size_t>(cpu), &allowed),
         "GetCPU returns a CPU this process may run on");
  return failures == 0 ? 0 : 1;
}
