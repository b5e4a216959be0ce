// The test side's view of the process's objects: their tables found with
// dl_iterate_phdr (which the library may not call in a walk, but a test
// may), as the walk's lookup wants them.
#ifndef ZARNET_DEBUGGING_INTERNAL_TESTS_UNWIND_OBJECT_TABLES_H_
#define ZARNET_DEBUGGING_INTERNAL_TESTS_UNWIND_OBJECT_TABLES_H_

#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "debugging/internal/unwind/walker.h"

namespace zarnet {
namespace debugging_internal {
namespace unwind_test {

inline int FillIfCovering(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* out = static_cast<unwind::ObjectTables*>(data);
  const uint64_t pc = out->map_start;
  uint64_t low = ~uint64_t{0};
  uint64_t high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_LOAD) continue;
    const uint64_t start = info->dlpi_addr + phdr.p_vaddr;
    if (start < low) low = start;
    if (start + phdr.p_memsz > high) high = start + phdr.p_memsz;
  }
  if (pc < low || pc >= high) return 0;
  *out = {};
  out->map_start = low;
  out->map_end = high;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    const uint64_t start = info->dlpi_addr + phdr.p_vaddr;
    if (phdr.p_type == PT_LOAD && (phdr.p_flags & PF_R) != 0) {
      out->memory.Add(start, start + phdr.p_memsz);
    }
    if (phdr.p_type == PT_GNU_EH_FRAME) {
      out->eh_frame_hdr = start;
      out->eh_frame_hdr_size = phdr.p_memsz;
    }
  }
  return 1;
}

// The object that covers `pc`, by dl_iterate_phdr.
inline bool FindByIteration(const void* /*source*/, uint64_t pc,
                            unwind::ObjectTables* out) {
  out->map_start = pc;
  return dl_iterate_phdr(&FillIfCovering, out) != 0;
}

// glibc's signal trampoline, __restore_rt, by its code (mov $15, %rax;
// syscall) in the C library's executable segment: a sanitizer's sigaction
// does not give the restorer back.
inline int FindTrampoline(dl_phdr_info* info, size_t, void* data) {
  static constexpr unsigned char kCode[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00,
                                            0x00, 0x00, 0x0f, 0x05};
  if (std::strstr(info->dlpi_name, "libc.so") == nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_LOAD || (phdr.p_flags & PF_X) == 0) continue;
    const auto* begin =
        reinterpret_cast<const unsigned char*>(info->dlpi_addr + phdr.p_vaddr);
    const unsigned char* found = std::search(
        begin, begin + phdr.p_memsz, std::begin(kCode), std::end(kCode));
    if (found != begin + phdr.p_memsz) {
      *static_cast<uint64_t*>(data) = reinterpret_cast<uint64_t>(found);
      return 1;
    }
  }
  return 0;
}

inline uint64_t SignalTrampoline() {
  static const uint64_t restorer = [] {
    uint64_t found = 0;
    dl_iterate_phdr(&FindTrampoline, &found);
    return found;
  }();
  return restorer;
}

}  // namespace unwind_test
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_TESTS_UNWIND_OBJECT_TABLES_H_
