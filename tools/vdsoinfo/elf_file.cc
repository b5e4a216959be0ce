/*
 * Turns an ELF file into a read-only memory image in which the PT_LOAD segments keep their
 * link-time distances. Load drives the work in a fixed order: it reads the headers with pread,
 * checks them against the file size and the memory budget, maps the segments, then has the mapped
 * pages snapshotted. The mapping steps do their address arithmetic unchecked, relying on the rules
 * that CheckLoad and CheckLoads have enforced. Offsets into the image are p_vaddr minus
 * link_base_, and area_ is the address of offset 0. Helpers report failure as a non-empty string,
 * which Load turns into an Outcome.
 */
#include "tools/vdsoinfo/elf_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/vdsoinfo/string_printf.h"

namespace zarnet {
namespace vdsoinfo {
namespace {

using debugging_internal::ReadableRange;

uint64_t PageSize() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }
// The mask works because a page size is a power of two: with 4096-byte pages, 0x1234 becomes
// 0x1000.
uint64_t PageDown(uint64_t value) { return value & ~(PageSize() - 1); }
// An aligned value stays as it is, while 0x1234 becomes 0x2000. Within a page of 2^64 the sum
// wraps to a small number, which CheckLoads tests for.
uint64_t PageUp(uint64_t value) { return PageDown(value + PageSize() - 1); }

// Closes the descriptor on every way out of Load; the mappings keep the
// file open themselves.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  // A copy would close the same descriptor number twice.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    // A failed open leaves -1 here, and there is nothing to close.
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// False when the file ends (or fails) before `size` bytes.
bool ReadAt(int fd, uint64_t offset, void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means end of file and leaves errno alone, so callers give their own message instead of
    // strerror.
    if (got <= 0) return false;
    bytes += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Subtracting avoids the overflow of offset + size: offset 0xfffffffffffffff0 with size 0x20 would
// sum to 0x10 and seem to fit. An empty range right at the end of the file passes.
bool InFile(uint64_t offset, uint64_t size, uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

std::string OverBudget(const char* what, uint64_t bytes, uint64_t budget) {
  return StringPrintf("%s would take 0x%" PRIx64
                      " bytes, more than the memory budget of %s (see "
                      "--max-memory)",
                      what, bytes, DescribeBytes(budget).c_str());
}

struct Headers {
  Elf64_Ehdr ehdr;
  std::vector<Elf64_Phdr> loads;  // PT_LOAD entries in table order.
  std::vector<Elf64_Phdr> notes;  // PT_NOTE entries in table order.
};

// The magic first: a text file is "not an ELF file", however short.
std::string CheckIdent(const unsigned char* ident, uint64_t file_size,
                       bool* elf64_lsb) {
  static const unsigned char kMagic[] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
  if (file_size == 0) return "not an ELF file (empty)";
  if (file_size < sizeof(kMagic) ||
      std::memcmp(ident, kMagic, sizeof(kMagic)) != 0) {
    return "not an ELF file (bad magic)";
  }
  // With the magic present but the identification cut short, the class and data bytes were not
  // read from the file, so they must not be judged.
  if (file_size < EI_NIDENT) {
    return StringPrintf("file too short for an ELF header (%" PRIu64 " bytes)",
                        file_size);
  }
  *elf64_lsb = ident[EI_CLASS] == ELFCLASS64 && ident[EI_DATA] == ELFDATA2LSB;
  return "";
}

// Entry by entry, so that only the PT_LOAD entries are kept, whatever
// e_phentsize says.
std::string ReadProgramHeaders(int fd, uint64_t file_size, uint64_t budget,
                               Headers* headers) {
  const Elf64_Ehdr& ehdr = headers->ehdr;
  // Not an error here: loads stays empty and Load answers kNoLoad. It also keeps e_phnum - 1u
  // below from wrapping.
  if (ehdr.e_phnum == 0) return "";
  if (ehdr.e_phentsize < sizeof(Elf64_Phdr)) {
    return StringPrintf("e_phentsize %u is smaller than a program header (%zu)",
                        ehdr.e_phentsize, sizeof(Elf64_Phdr));
  }
  // The last entry counts only for the part that is read, so padding after it may be missing.
  // Three entries of 64 bytes need 64 * 2 + 56 = 184 bytes.
  const uint64_t table_size =
      uint64_t{ehdr.e_phentsize} * (ehdr.e_phnum - 1u) + sizeof(Elf64_Phdr);
  // The view reads the table inside the laid-out span, which must hold it.
  if (table_size > budget) {
    return OverBudget(StringPrintf("the program header table (%u entries of "
                                   "%u bytes)",
                                   ehdr.e_phnum, ehdr.e_phentsize)
                          .c_str(),
                      table_size, budget);
  }
  if (!InFile(ehdr.e_phoff, table_size, file_size)) {
    return StringPrintf("program headers (e_phoff 0x%" PRIx64
                        ", %u entries) lie outside the file",
                        ehdr.e_phoff, ehdr.e_phnum);
  }
  for (uint64_t i = 0; i < ehdr.e_phnum; ++i) {
    Elf64_Phdr phdr;
    // e_phentsize is the stride, so larger entries work and their extra bytes are skipped. The
    // range was checked above, but the read can still fail if the file has shrunk since.
    if (!ReadAt(fd, ehdr.e_phoff + i * ehdr.e_phentsize, &phdr, sizeof(phdr))) {
      return "cannot read the program headers";
    }
    if (phdr.p_type == PT_LOAD) headers->loads.push_back(phdr);
    if (phdr.p_type == PT_NOTE) headers->notes.push_back(phdr);
  }
  return "";
}

// Returns the first broken rule, or "" when the segment can be mapped. The number counts PT_LOAD
// entries from 0, not entries of the whole program header table.
std::string CheckLoad(const Elf64_Phdr& load, size_t number,
                      Elf64_Addr previous_vaddr, uint64_t file_size) {
  if (load.p_filesz > load.p_memsz) {
    return StringPrintf("PT_LOAD %zu: p_filesz 0x%" PRIx64
                        " > p_memsz 0x%" PRIx64,
                        number, load.p_filesz, load.p_memsz);
  }
  if (!InFile(load.p_offset, load.p_filesz, file_size)) {
    return StringPrintf("PT_LOAD %zu: file range [0x%" PRIx64 ", +0x%" PRIx64
                        ") lies outside the file (%" PRIu64 " bytes)",
                        number, load.p_offset, load.p_filesz, file_size);
  }
  // Unsigned wraparound shows as a smaller sum: 0xfffffffffffff000 + 0x2000 gives 0x1000.
  if (load.p_vaddr + load.p_memsz < load.p_vaddr) {
    return StringPrintf("PT_LOAD %zu: p_vaddr + p_memsz overflows", number);
  }
  // Equal addresses pass. The order keeps every offset from the first segment non-negative and
  // lets AddReadable look only at its last range.
  if (load.p_vaddr < previous_vaddr) {
    return StringPrintf("PT_LOAD %zu: p_vaddr 0x%" PRIx64
                        " is below the previous segment's",
                        number, load.p_vaddr);
  }
  // mmap takes only page-aligned file offsets, so MapSegment rounds the offset and the address
  // down, which must drop the same number of bytes. A difference that wraps below zero still gives
  // the right remainder, since the page size divides 2^64.
  if ((load.p_offset - load.p_vaddr) % PageSize() != 0) {
    return StringPrintf(
        "PT_LOAD %zu: p_offset and p_vaddr differ modulo the page size",
        number);
  }
  return "";
}

// The view finds the ELF header at the image's base, where the first
// PT_LOAD lies; the program headers may lie in any segment. The span is
// what the tool maps, whatever of it the file backs.
std::string CheckLoads(const Headers& headers, uint64_t file_size,
                       uint64_t budget, uint64_t* extent) {
  // The first segment is compared with itself, so it passes the order check. The list must not be
  // empty; Load returns kNoLoad before that.
  Elf64_Addr previous_vaddr = headers.loads.front().p_vaddr;
  uint64_t end = 0;
  for (size_t i = 0; i < headers.loads.size(); ++i) {
    const Elf64_Phdr& load = headers.loads[i];
    std::string error = CheckLoad(load, i, previous_vaddr, file_size);
    if (!error.empty()) return error;
    previous_vaddr = load.p_vaddr;
    // An earlier segment may reach further than a later one, so the last entry does not settle the
    // end.
    end = std::max(end, load.p_vaddr + load.p_memsz);
  }
  // Together with the modulo check in CheckLoad, offset 0 also makes the first p_vaddr
  // page-aligned, so subtracting it keeps each segment's position within its page.
  if (headers.loads.front().p_offset != 0) {
    return "the first PT_LOAD does not start at file offset 0, so the ELF "
           "header is not at the image's base";
  }
  const uint64_t span = end - headers.loads.front().p_vaddr;
  // The second test catches a span so large that rounding it up wraps to 0.
  if (span > budget || PageUp(span) < span) {
    return OverBudget("the loadable segments' span", span, budget);
  }
  *extent = PageUp(span);
  return "";
}

// The pages the layout maps of a segment: its file pages, then its bss.
void AddMappedPages(const Elf64_Phdr& load, Elf64_Addr link_base,
                    std::vector<PageRun>* runs) {
  // This arithmetic must match MapSegment's. With 4096-byte pages, start 0x3e10, p_filesz 0x200
  // and p_memsz 0x1400 give file pages [0x3000, 0x5000) and bss pages [0x5000, 0x6000).
  const uint64_t start = load.p_vaddr - link_base;
  const uint64_t zero_start = PageUp(start + load.p_filesz);
  const uint64_t mem_end = PageUp(start + load.p_memsz);
  if (load.p_filesz > 0) {
    runs->push_back({static_cast<size_t>(PageDown(start)),
                     static_cast<size_t>(zero_start)});
  }
  if (mem_end > zero_start) {
    runs->push_back(
        {static_cast<size_t>(zero_start), static_cast<size_t>(mem_end)});
  }
}

// Later segments map over earlier ones; what the snapshot may copy is the
// union.
std::vector<PageRun> MappedPages(const std::vector<Elf64_Phdr>& loads) {
  std::vector<PageRun> runs;
  for (const Elf64_Phdr& load : loads) {
    AddMappedPages(load, loads.front().p_vaddr, &runs);
  }
  // Table order is not enough: a segment that starts in the previous one's last file page yields a
  // run beginning before that one's bss run.
  std::sort(runs.begin(), runs.end(), [](const PageRun& a, const PageRun& b) {
    return a.begin < b.begin;
  });
  std::vector<PageRun> merged;
  for (const PageRun& run : runs) {
    // Touching runs join as well: [0, 0x2000) and [0x2000, 0x3000) become [0, 0x3000). The max
    // keeps the longer end when one run lies inside another.
    if (!merged.empty() && run.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, run.end);
    } else {
      merged.push_back(run);
    }
  }
  return merged;
}

// A negative fd asks for anonymous zero pages. MAP_FIXED replaces whatever is mapped at the
// address, so the range must lie inside the area LayOut reserved.
void* MapAt(void* at, uint64_t size, int fd, uint64_t offset) {
  const int flags = MAP_PRIVATE | MAP_FIXED | (fd < 0 ? MAP_ANONYMOUS : 0);
  return mmap(at, size, PROT_READ, flags, fd, static_cast<off_t>(offset));
}

}  // namespace

// Only whole multiples are shortened, so no amount is rounded: 67108864 gives "64 MiB", 1572864
// gives "1572864 bytes".
std::string DescribeBytes(uint64_t bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (bytes != 0 && bytes % kMiB == 0) {
    return StringPrintf("%" PRIu64 " MiB", bytes / kMiB);
  }
  return StringPrintf("%" PRIu64 " bytes", bytes);
}

ElfFile::~ElfFile() {
  // One call releases the reservation and the segments mapped over it, including after a layout
  // that failed halfway, since LayOut sets area_ before it maps any segment.
  if (area_ != nullptr) munmap(area_, extent_);
}

// The gaps between segments stay reserved and unreadable, as a loader
// leaves them.
std::string ElfFile::LayOut(int fd, const std::vector<Elf64_Phdr>& loads,
                            uint64_t extent) {
  // One reservation for the whole extent gives the fixed mappings a range of their own and keeps
  // the segments' distances.
  void* area = mmap(nullptr, extent, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) {
    return StringPrintf("cannot reserve 0x%" PRIx64 " bytes: %s", extent,
                        std::strerror(errno));
  }
  area_ = static_cast<unsigned char*>(area);
  extent_ = extent;
  link_base_ = loads.front().p_vaddr;
  for (size_t i = 0; i < loads.size(); ++i) {
    std::string error = MapSegment(fd, loads[i], i);
    if (!error.empty()) return error;
  }
  // Taken last, because a later segment may replace pages of an earlier one.
  return TakeSnapshot(loads);
}

// The readable ranges move from the file's mapping to the snapshot of it.
std::string ElfFile::TakeSnapshot(const std::vector<Elf64_Phdr>& loads) {
  std::string error = snapshot_.Init(area_, extent_, MappedPages(loads));
  if (!error.empty()) return error;
  // Each range keeps its offset and changes its base: area_ + 0x3e10 becomes snapshot_.data() +
  // 0x3e10. AddReadable measures from area_, so it must not run after this.
  for (ReadableRange& range : readable_) {
    range.start = snapshot_.data() +
                  (static_cast<const unsigned char*>(range.start) - area_);
  }
  return "";
}

// Maps a segment as a loader does: its file pages, the rest of its last
// file page zeroed when bss follows (one private copy of that page), and
// zero pages for the bss beyond.
std::string ElfFile::MapSegment(int fd, const Elf64_Phdr& load, size_t number) {
  const uint64_t start = load.p_vaddr - link_base_;
  const uint64_t file_end = start + load.p_filesz;
  const uint64_t zero_start = PageUp(file_end);
  const uint64_t mem_end = PageUp(start + load.p_memsz);
  if (load.p_filesz > 0) {
    const uint64_t mapped = PageUp(file_end) - PageDown(start);
    if (MapAt(area_ + PageDown(start), mapped, fd, PageDown(load.p_offset)) ==
        MAP_FAILED) {
      return StringPrintf("PT_LOAD %zu: cannot map its file pages: %s", number,
                          std::strerror(errno));
    }
    // The rest of the last file page holds whatever follows in the file, where bss must read as
    // zero. When the file bytes end on a page boundary there is no such rest, and
    // PageDown(file_end) would name the next page.
    if (load.p_memsz > load.p_filesz && zero_start > file_end) {
      unsigned char* page = area_ + PageDown(file_end);
      if (mprotect(page, PageSize(), PROT_READ | PROT_WRITE) != 0) {
        return StringPrintf("PT_LOAD %zu: cannot clear its bss: %s", number,
                            std::strerror(errno));
      }
      // For file_end 0x4010 this clears 0xff0 bytes, up to 0x5000. The mapping is private, so the
      // file itself is unchanged.
      std::memset(area_ + file_end, 0, zero_start - file_end);
      mprotect(page, PageSize(), PROT_READ);
    }
    // Only bytes taken from the file are recorded; bss adds nothing to readable_.
    AddReadable(start, load.p_filesz);
  }
  // Bss that ends within the last file page was cleared above and needs no mapping of its own.
  if (mem_end > zero_start &&
      MapAt(area_ + zero_start, mem_end - zero_start, -1, 0) == MAP_FAILED) {
    return StringPrintf("PT_LOAD %zu: cannot map its bss: %s", number,
                        std::strerror(errno));
  }
  return "";
}

// The loads come in p_vaddr order, so ranges only grow at the end.
void ElfFile::AddReadable(uint64_t offset, uint64_t size) {
  const uint64_t end = offset + size;
  if (!readable_.empty()) {
    ReadableRange& last = readable_.back();
    const uint64_t last_start = static_cast<uint64_t>(
        static_cast<const unsigned char*>(last.start) - area_);
    // Overlapping or touching ranges merge: [0, 0x1000) with offset 0x800 and size 0x1000 becomes
    // [0, 0x1800). The max keeps a range that ends inside the last one from shortening it.
    if (offset <= last_start + last.size) {
      last.size = std::max(last_start + last.size, end) - last_start;
      return;
    }
  }
  readable_.push_back({area_ + offset, size});
}

// On kError *error holds the reason; with the other outcomes it is left empty.
ElfFile::Outcome ElfFile::Load(const char* path, uint64_t max_memory,
                               std::string* error) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before the file type could be
  // checked.
  FileDescriptor fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    *error = StringPrintf("cannot open: %s", std::strerror(errno));
    return Outcome::kError;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return Outcome::kError;
  }
  const auto file_size = static_cast<uint64_t>(st.st_size);
  Headers headers{};
  // A short file is read as far as it goes and the rest of the header stays zero, so CheckIdent
  // can still tell an empty or text file apart.
  const size_t header_size =
      static_cast<size_t>(std::min<uint64_t>(file_size, sizeof(Elf64_Ehdr)));
  if (!ReadAt(fd.get(), 0, &headers.ehdr, header_size)) {
    *error = "the file changed while it was read";
    return Outcome::kError;
  }
  bool elf64_lsb = false;
  *error = CheckIdent(headers.ehdr.e_ident, file_size, &elf64_lsb);
  if (!error->empty()) return Outcome::kError;
  // Decided before the length check below: an ELF32 header has 52 bytes against 64 here, so a tiny
  // 32-bit file is reported as kNotElf64 and not as too short.
  if (!elf64_lsb) return Outcome::kNotElf64;
  if (file_size < sizeof(Elf64_Ehdr)) {
    *error = StringPrintf(
        "file too short for an ELF header (%" PRIu64 " bytes)", file_size);
    return Outcome::kError;
  }
  *error = ReadProgramHeaders(fd.get(), file_size, max_memory, &headers);
  if (!error->empty()) return Outcome::kError;
  // CheckLoads and LayOut call front() on this list, so it must not reach them empty.
  if (headers.loads.empty()) return Outcome::kNoLoad;
  uint64_t extent = 0;
  *error = CheckLoads(headers, file_size, max_memory, &extent);
  if (!error->empty()) return Outcome::kError;
  *error = LayOut(fd.get(), headers.loads, extent);
  if (!error->empty()) return Outcome::kError;
  // Moved only now, because LayOut still reads the list; on any other outcome loads_ and notes_
  // are untouched.
  loads_ = std::move(headers.loads);
  notes_ = std::move(headers.notes);
  return Outcome::kLaidOut;
}

}  // namespace vdsoinfo
}  // namespace zarnet
