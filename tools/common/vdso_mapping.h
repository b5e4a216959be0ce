// The [vdso] line of /proc/self/maps, for the tools and examples that need
// the vDSO's whole mapping (the library itself needs only its base).
#ifndef ZARNET_TOOLS_COMMON_VDSO_MAPPING_H_
#define ZARNET_TOOLS_COMMON_VDSO_MAPPING_H_

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zarnet {
namespace tools {

// [*begin, *end) of this process's [vdso] mapping; false when it has none or
// /proc/self/maps cannot be read.
inline bool FindVdsoMapping(uintptr_t* begin, uintptr_t* end) {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof(line), maps) != nullptr) {
    found = std::strstr(line, "[vdso]") != nullptr &&
            std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR, begin, end) == 2 &&
            *begin < *end;
  }
  (void)std::fclose(maps);
  return found;
}

}  // namespace tools
}  // namespace zarnet

#endif  // ZARNET_TOOLS_COMMON_VDSO_MAPPING_H_
