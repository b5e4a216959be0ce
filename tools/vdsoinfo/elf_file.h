// Maps an ELF file's loadable segments read-only, laid out as a loader would
// lay them out relative to one another, without running, relocating or
// loading anything: the file is data, never code.
#ifndef ZARNET_TOOLS_VDSOINFO_ELF_FILE_H_
#define ZARNET_TOOLS_VDSOINFO_ELF_FILE_H_

#include <elf.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tools/vdsoinfo/image_window.h"

namespace zarnet {
namespace vdsoinfo {

class ElfFile {
 public:
  enum class Outcome {
    kMapped,    // The segments are mapped; window() shows them.
    kNotElf64,  // An ELF file, but not 64-bit little-endian: nothing mapped.
    kNoLoad,    // No PT_LOAD segment: nothing to map.
    kError,     // Unreadable, not ELF, or headers out of bounds.
  };

  ElfFile() = default;
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
  ~ElfFile();

  // Opens `path`, checks its ELF header, program headers and PT_LOAD ranges
  // against the file, and maps the segments: one PROT_NONE reservation of the
  // whole extent, each PT_LOAD's file range at p_vaddr - (first p_vaddr), and
  // bss zero-filled. On kError `*error` holds a one-line reason.
  Outcome Map(const char* path, std::string* error);

  // Valid after kMapped: the image's base (where the first PT_LOAD lies) and
  // the parts of the extent that are mapped.
  const ImageWindow& window() const { return window_; }
  Elf64_Addr link_base() const { return link_base_; }

 private:
  std::string MapSegments(int fd, const std::vector<Elf64_Phdr>& loads,
                          uint64_t extent);
  std::string MapSegment(int fd, const Elf64_Phdr& load, size_t number);

  unsigned char* reservation_ = nullptr;
  size_t extent_ = 0;
  Elf64_Addr link_base_ = 0;
  ImageWindow window_;
};

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_ELF_FILE_H_
