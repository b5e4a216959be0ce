// What the loader reports of a loaded object, copied into a LoadedBuild for
// the symbol-file reader: its path, its build-id as mapped (from its
// PT_NOTE segments) and its PT_LOAD segments, from dl_iterate_phdr.
#ifndef ZARNET_TESTING_LOADED_BUILD_H_
#define ZARNET_TESTING_LOADED_BUILD_H_

#include <elf.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

#include "debugging/internal/symbol_files/function_symbols.h"

namespace zarnet {
namespace elf_testing {

struct LoadedBuildCopy {
  std::string path;
  uintptr_t load_bias = 0;
  std::vector<unsigned char> build_id;
  std::vector<debugging_internal::symbol_files::LoadedSegment> segments;

  debugging_internal::symbol_files::LoadedBuild Get() const {
    return {path.c_str(), build_id.empty() ? nullptr : build_id.data(),
            static_cast<int>(build_id.size()), segments.data(),
            static_cast<int>(segments.size())};
  }
};

// The NT_GNU_BUILD_ID descriptor among the notes at [start, end).
inline std::vector<unsigned char> FindBuildIdNote(const unsigned char* start,
                                                  const unsigned char* end,
                                                  size_t alignment) {
  auto align = [alignment](size_t n) {
    return (n + alignment - 1) & ~(alignment - 1);
  };
  for (const unsigned char* at = start; at + sizeof(Elf64_Nhdr) <= end;) {
    Elf64_Nhdr header;
    std::memcpy(&header, at, sizeof(header));
    const unsigned char* name = at + sizeof(header);
    const unsigned char* desc = name + align(header.n_namesz);
    if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
        std::memcmp(name, "GNU", 4) == 0) {
      return std::vector<unsigned char>(desc, desc + header.n_descsz);
    }
    at = desc + align(header.n_descsz);
  }
  return {};
}

// The object whose dlpi_name is `name` ("" for the program); false when
// none is loaded. `path` is left to the caller for the program.
inline bool FindLoadedBuild(const std::string& name, LoadedBuildCopy* out) {
  struct Search {
    const std::string* name;
    LoadedBuildCopy* out;
    bool found;
  } search = {&name, out, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        const char* dlpi_name =
            info->dlpi_name == nullptr ? "" : info->dlpi_name;
        if (s->found || *s->name != dlpi_name) return 0;
        s->found = true;
        s->out->path = dlpi_name;
        s->out->load_bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
          const auto* start = reinterpret_cast<const unsigned char*>(
              info->dlpi_addr + phdr.p_vaddr);
          if (phdr.p_type == PT_LOAD) {
            s->out->segments.push_back(
                {info->dlpi_addr + phdr.p_vaddr, phdr.p_offset, phdr.p_filesz});
          } else if (phdr.p_type == PT_NOTE && s->out->build_id.empty()) {
            s->out->build_id = FindBuildIdNote(start, start + phdr.p_filesz,
                                               phdr.p_align == 8 ? 8 : 4);
          }
        }
        return 1;
      },
      &search);
  return search.found;
}

}  // namespace elf_testing
}  // namespace zarnet

#endif  // ZARNET_TESTING_LOADED_BUILD_H_
