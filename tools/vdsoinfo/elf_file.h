// Lays an ELF file's loadable segments out in memory of the tool's own, as a
// loader would place them relative to one another, without running,
// relocating or loading anything: the file is data, never code. The bytes
// are copied, not mapped, so a file that changes later cannot fault the
// tool.
#ifndef ZARNET_TOOLS_VDSOINFO_ELF_FILE_H_
#define ZARNET_TOOLS_VDSOINFO_ELF_FILE_H_

#include <elf.h>

#include <cstddef>
#include <string>
#include <vector>

#include "debugging/internal/elf_mem_image_check.h"

namespace zarnet {
namespace vdsoinfo {

class ElfFile {
 public:
  enum class Outcome {
    kLaidOut,   // The segments are in memory; base() and readable() say where.
    kNotElf64,  // An ELF file, but not 64-bit little-endian: nothing laid out.
    kNoLoad,    // No PT_LOAD segment: nothing to lay out.
    kError,     // Unreadable, not ELF, headers out of bounds, or too costly.
  };

  ElfFile() = default;
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
  ~ElfFile();

  // Opens `path` without blocking (a FIFO is refused, not waited on), checks
  // that it is a regular file and that its ELF header, program headers and
  // PT_LOAD ranges lie in it, and copies each PT_LOAD's file pages to
  // p_vaddr - (first p_vaddr) in one read-only area, bss zero. Refuses a
  // layout that would take more than 4 times the file's size (plus 1 MiB)
  // of memory. On kError `*error` holds a one-line reason.
  Outcome Load(const char* path, std::string* error);

  // Valid after kLaidOut: where the first PT_LOAD lies, and the file bytes
  // of the segments there, sorted and merged (bss and gaps excluded).
  const unsigned char* base() const { return area_; }
  const std::vector<debugging_internal::ReadableRange>& readable() const {
    return readable_;
  }
  Elf64_Addr link_base() const { return link_base_; }

 private:
  std::string LayOut(int fd, const std::vector<Elf64_Phdr>& loads,
                     uint64_t extent);
  std::string CopySegment(int fd, const Elf64_Phdr& load, size_t number);
  void AddReadable(uint64_t offset, uint64_t size);

  unsigned char* area_ = nullptr;
  size_t extent_ = 0;
  uint64_t file_size_ = 0;
  Elf64_Addr link_base_ = 0;
  std::vector<debugging_internal::ReadableRange> readable_;
};

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_ELF_FILE_H_
