// Lays an ELF file's loadable segments out in memory of the tool's own, as a
// loader would place them relative to one another, without running,
// relocating or loading anything: the file is data, never code. Each
// PT_LOAD's file pages are mapped read-only and private at their place in a
// reserved span, and read through a snapshot of that span (see
// page_snapshot.h): a page is read from the file only when the check or the
// view first touches it, and then copied, so that a file rewritten in place
// by another process cannot show the view other bytes than the check read.
// The rest of the span is zero or unreadable.
#ifndef ZARNET_TOOLS_VDSOINFO_ELF_FILE_H_
#define ZARNET_TOOLS_VDSOINFO_ELF_FILE_H_

#include <elf.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "debugging/internal/elf_mem_image_check.h"
#include "tools/vdsoinfo/page_snapshot.h"

namespace zarnet {
namespace vdsoinfo {

// What a file may make the tool map or allocate unless --max-memory says
// otherwise: more than the largest shared object of a usual system needs.
inline constexpr uint64_t kDefaultMaxMemory = uint64_t{256} << 20;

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
  // PT_LOAD ranges lie in it, then maps each PT_LOAD's file pages at
  // p_vaddr - (first p_vaddr), later segments over earlier ones, with bss
  // zero. Refuses a file whose program header table or loadable span is
  // larger than `max_memory` bytes. On kError `*error` holds a one-line
  // reason.
  //
  // The pages not yet copied stay backed by the file: one that shrinks
  // while it is mapped raises SIGBUS where the copy reads file_pages()
  // past the file's end.
  Outcome Load(const char* path, uint64_t max_memory, std::string* error);

  // Valid after kLaidOut: where the first PT_LOAD lies in the snapshot, and
  // the file bytes of the segments there, sorted and merged (bss and gaps
  // excluded). Only these ranges hold the file's bytes, each as it was when
  // first read.
  const unsigned char* base() const { return snapshot_.data(); }
  const std::vector<debugging_internal::ReadableRange>& readable() const {
    return readable_;
  }
  Elf64_Addr link_base() const { return link_base_; }
  // The size of the snapshot, base() first, and of the file's mapping that
  // it copies from.
  size_t span() const { return extent_; }
  const unsigned char* file_pages() const { return area_; }
  // The PT_LOAD and PT_NOTE program headers, in table order.
  const std::vector<Elf64_Phdr>& loads() const { return loads_; }
  const std::vector<Elf64_Phdr>& notes() const { return notes_; }

 private:
  std::string LayOut(int fd, const std::vector<Elf64_Phdr>& loads,
                     uint64_t extent);
  std::string MapSegment(int fd, const Elf64_Phdr& load, size_t number);
  void AddReadable(uint64_t offset, uint64_t size);
  std::string TakeSnapshot(const std::vector<Elf64_Phdr>& loads);

  unsigned char* area_ = nullptr;
  size_t extent_ = 0;
  Elf64_Addr link_base_ = 0;
  std::vector<debugging_internal::ReadableRange> readable_;
  std::vector<Elf64_Phdr> loads_;
  std::vector<Elf64_Phdr> notes_;
  PageSnapshot snapshot_;
};

// "256 MiB" for a whole number of MiB, else the bytes.
std::string DescribeBytes(uint64_t bytes);

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_ELF_FILE_H_
