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
#include <vector>

#include "tools/vdsoinfo/format.h"

namespace zarnet {
namespace vdsoinfo {
namespace {

// Larger extents are refused with a clear message rather than left to fail
// inside mmap; no real shared object comes close.
constexpr uint64_t kMaxExtent = uint64_t{1} << 32;

uint64_t PageSize() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)); }
uint64_t PageDown(uint64_t value) { return value & ~(PageSize() - 1); }
uint64_t PageUp(uint64_t value) { return PageDown(value + PageSize() - 1); }

// Closes the descriptor on every way out of Map.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadAt(int fd, uint64_t offset, void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
  return true;
}

// The file's headers, read with pread and checked against the file's size
// before anything is mapped.
struct Headers {
  Elf64_Ehdr ehdr;
  std::vector<Elf64_Phdr> loads;  // PT_LOAD entries in table order.
};

bool InFile(uint64_t offset, uint64_t size, uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

std::string CheckIdent(const unsigned char* ident, uint64_t file_size,
                       bool* elf64_lsb) {
  static const unsigned char kMagic[] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
  if (file_size < EI_NIDENT) {
    return Format("file too short for an ELF header (%" PRIu64 " bytes)",
                  file_size);
  }
  if (std::memcmp(ident, kMagic, sizeof(kMagic)) != 0) {
    return "not an ELF file (bad magic)";
  }
  *elf64_lsb = ident[EI_CLASS] == ELFCLASS64 && ident[EI_DATA] == ELFDATA2LSB;
  return "";
}

std::string ReadProgramHeaders(int fd, uint64_t file_size, Headers* headers) {
  const Elf64_Ehdr& ehdr = headers->ehdr;
  if (ehdr.e_phnum == 0) return "";
  if (ehdr.e_phentsize < sizeof(Elf64_Phdr)) {
    return Format("e_phentsize %u is smaller than a program header (%zu)",
                  ehdr.e_phentsize, sizeof(Elf64_Phdr));
  }
  const uint64_t table_size =
      uint64_t{ehdr.e_phentsize} * (ehdr.e_phnum - 1u) + sizeof(Elf64_Phdr);
  if (!InFile(ehdr.e_phoff, table_size, file_size)) {
    return Format("program headers (e_phoff 0x%" PRIx64
                  ", %u entries) lie outside the file",
                  ehdr.e_phoff, ehdr.e_phnum);
  }
  for (unsigned i = 0; i < ehdr.e_phnum; ++i) {
    Elf64_Phdr phdr;
    if (!ReadAt(fd, ehdr.e_phoff + uint64_t{i} * ehdr.e_phentsize, &phdr,
                sizeof(phdr))) {
      return Format("cannot read program header %u", i);
    }
    if (phdr.p_type == PT_LOAD) headers->loads.push_back(phdr);
  }
  return "";
}

std::string CheckLoad(const Elf64_Phdr& load, size_t number,
                      Elf64_Addr previous_vaddr, uint64_t file_size) {
  if (load.p_filesz > load.p_memsz) {
    return Format("PT_LOAD %zu: p_filesz 0x%" PRIx64 " > p_memsz 0x%" PRIx64,
                  number, load.p_filesz, load.p_memsz);
  }
  if (!InFile(load.p_offset, load.p_filesz, file_size)) {
    return Format("PT_LOAD %zu: file range [0x%" PRIx64 ", +0x%" PRIx64
                  ") lies outside the file (%" PRIu64 " bytes)",
                  number, load.p_offset, load.p_filesz, file_size);
  }
  if (load.p_vaddr + load.p_memsz < load.p_vaddr) {
    return Format("PT_LOAD %zu: p_vaddr + p_memsz overflows", number);
  }
  if (load.p_vaddr < previous_vaddr) {
    return Format("PT_LOAD %zu: p_vaddr 0x%" PRIx64
                  " is below the previous segment's",
                  number, load.p_vaddr);
  }
  if ((load.p_offset - load.p_vaddr) % PageSize() != 0) {
    return Format(
        "PT_LOAD %zu: p_offset and p_vaddr differ modulo the page "
        "size",
        number);
  }
  return "";
}

// The view finds the ELF header at the image's base, which is where the
// first PT_LOAD lies, and reads the program headers from memory: both must
// be file bytes of that segment.
std::string CheckFirstLoad(const Headers& headers) {
  const Elf64_Phdr& first = headers.loads.front();
  if (first.p_offset != 0) {
    return "the first PT_LOAD does not start at file offset 0, so the ELF "
           "header is not at the image's base";
  }
  const Elf64_Ehdr& ehdr = headers.ehdr;
  const uint64_t table_end =
      ehdr.e_phoff + uint64_t{ehdr.e_phentsize} * ehdr.e_phnum;
  if (first.p_filesz < sizeof(Elf64_Ehdr) || first.p_filesz < table_end) {
    return "the ELF header and program headers are not inside the first "
           "PT_LOAD";
  }
  return "";
}

std::string CheckLoads(const Headers& headers, uint64_t file_size,
                       uint64_t* extent) {
  Elf64_Addr previous_vaddr = headers.loads.front().p_vaddr;
  uint64_t end = 0;
  for (size_t i = 0; i < headers.loads.size(); ++i) {
    const Elf64_Phdr& load = headers.loads[i];
    std::string error = CheckLoad(load, i, previous_vaddr, file_size);
    if (!error.empty()) return error;
    previous_vaddr = load.p_vaddr;
    end = std::max(end, load.p_vaddr + load.p_memsz);
  }
  std::string error = CheckFirstLoad(headers);
  if (!error.empty()) return error;
  const uint64_t span = end - headers.loads.front().p_vaddr;
  if (span > kMaxExtent || PageUp(span) < span) {
    return Format("the loadable segments span 0x%" PRIx64
                  " bytes, more than this tool maps",
                  span);
  }
  *extent = PageUp(span);
  return "";
}

}  // namespace

ElfFile::~ElfFile() {
  if (reservation_ != nullptr) munmap(reservation_, extent_);
}

std::string ElfFile::MapSegments(int fd, const std::vector<Elf64_Phdr>& loads,
                                 uint64_t extent) {
  void* reservation = mmap(nullptr, extent, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reservation == MAP_FAILED) {
    return Format("cannot reserve 0x%" PRIx64 " bytes: %s", extent,
                  std::strerror(errno));
  }
  reservation_ = static_cast<unsigned char*>(reservation);
  extent_ = extent;
  link_base_ = loads.front().p_vaddr;
  window_ = ImageWindow(reservation_);
  for (size_t i = 0; i < loads.size(); ++i) {
    std::string error = MapSegment(fd, loads[i], i);
    if (!error.empty()) return error;
  }
  return "";
}

// Maps one segment over the reservation: its file pages read-only, the rest
// of its last file page zeroed as a loader zeroes it, and the pages of bss
// beyond the file as anonymous read-only memory.
std::string ElfFile::MapSegment(int fd, const Elf64_Phdr& load, size_t number) {
  if (load.p_memsz == 0) return "";
  const uint64_t start = load.p_vaddr - link_base_;
  const uint64_t file_end = start + load.p_filesz;
  const uint64_t mem_end = start + load.p_memsz;
  uint64_t zero_from = PageDown(start);
  if (load.p_filesz > 0) {
    const uint64_t map_end = PageUp(file_end);
    if (mmap(reservation_ + zero_from, map_end - zero_from, PROT_READ,
             MAP_PRIVATE | MAP_FIXED, fd,
             static_cast<off_t>(PageDown(load.p_offset))) == MAP_FAILED) {
      return Format("PT_LOAD %zu: cannot map: %s", number,
                    std::strerror(errno));
    }
    if (mem_end > file_end && file_end != map_end) {
      // The page's tail holds whatever follows the segment in the file.
      unsigned char* page = reservation_ + PageDown(file_end);
      if (mprotect(page, PageSize(), PROT_READ | PROT_WRITE) != 0) {
        return Format("PT_LOAD %zu: cannot zero bss: %s", number,
                      std::strerror(errno));
      }
      std::memset(reservation_ + file_end, 0, map_end - file_end);
      mprotect(page, PageSize(), PROT_READ);
    }
    zero_from = map_end;
  } else if (window_.IsReadable(zero_from, 1)) {
    zero_from += PageSize();  // Keep the previous segment's last page.
  }
  if (PageUp(mem_end) > zero_from &&
      mmap(reservation_ + zero_from, PageUp(mem_end) - zero_from, PROT_READ,
           MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) {
    return Format("PT_LOAD %zu: cannot map bss: %s", number,
                  std::strerror(errno));
  }
  window_.AddReadable(PageDown(start), PageUp(mem_end) - PageDown(start));
  return "";
}

ElfFile::Outcome ElfFile::Map(const char* path, std::string* error) {
  FileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    *error = Format("cannot open: %s", std::strerror(errno));
    return Outcome::kError;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return Outcome::kError;
  }
  const auto file_size = static_cast<uint64_t>(st.st_size);
  Headers headers{};
  if (!ReadAt(fd.get(), 0, &headers.ehdr,
              std::min<uint64_t>(file_size, sizeof(headers.ehdr))) &&
      file_size > 0) {
    *error = Format("cannot read: %s", std::strerror(errno));
    return Outcome::kError;
  }
  bool elf64_lsb = false;
  *error = CheckIdent(headers.ehdr.e_ident, file_size, &elf64_lsb);
  if (!error->empty()) return Outcome::kError;
  if (!elf64_lsb) return Outcome::kNotElf64;
  if (file_size < sizeof(Elf64_Ehdr)) {
    *error = Format("file too short for an ELF header (%" PRIu64 " bytes)",
                    file_size);
    return Outcome::kError;
  }
  *error = ReadProgramHeaders(fd.get(), file_size, &headers);
  if (!error->empty()) return Outcome::kError;
  if (headers.loads.empty()) return Outcome::kNoLoad;
  uint64_t extent = 0;
  *error = CheckLoads(headers, file_size, &extent);
  if (!error->empty()) return Outcome::kError;
  *error = MapSegments(fd.get(), headers.loads, extent);
  return error->empty() ? Outcome::kMapped : Outcome::kError;
}

}  // namespace vdsoinfo
}  // namespace zarnet
