/*
 * Supplies the bytes of a file, either read from a descriptor or borrowed from memory, in windows
 * addressed by file offset. FileBytes::Fetch checks the range, then makes the ByteWindow a view of
 * held memory or allocates it and fills it with pread. Allocated windows take their size from a
 * ByteBudget and give it back on Release, so the budget must outlive them; views cost nothing.
 */
#include "debugging/internal/symbol_files/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "debugging/internal/base/errno_saver.h"
#include "debugging/internal/symbol_files/crc32.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_files {

bool ByteWindow::Allocate(ByteBudget* budget, uint64_t start, uint64_t size) {
  // Releasing first returns the old window's share to its budget before the new size is taken.
  Release();
  if (size > SIZE_MAX || !budget->Take(size)) return false;
  // malloc(0) may give null; one byte keeps "held" apart from "none".
  owned_ = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
  if (owned_ == nullptr) {
    budget->Give(size);
    return false;
  }
  budget_ = budget;
  start_ = start;
  size_ = size;
  bytes_ = owned_;
  return true;
}

// Borrows `bytes`: owned_ stays null, so Release neither frees them nor touches a budget.
void ByteWindow::View(uint64_t start, const unsigned char* bytes,
                      uint64_t size) {
  Release();
  start_ = start;
  size_ = size;
  bytes_ = bytes;
}

void ByteWindow::Release() {
  if (owned_ != nullptr) {
    std::free(owned_);
    // size_ must still be the allocated size here, so the fields are cleared only afterwards.
    budget_->Give(size_);
  }
  owned_ = nullptr;
  budget_ = nullptr;
  bytes_ = nullptr;
  start_ = 0;
  size_ = 0;
}

bool ByteWindow::Read(uint64_t record, size_t alignment, size_t offset,
                      size_t size, void* out) const {
  uint64_t at = 0;
  if (!Locate(record, alignment, offset, size, &at)) return false;
  if (!Holds(at, size)) return Failed(elf_check::ReadFailure::kOutside);
  // A window may have no bytes at all, and memcpy must not be given a null pointer even for size
  // 0.
  if (size != 0) std::memcpy(out, At(at), size);
  return true;
}

bool ByteWindow::Copy(uint64_t offset, size_t size, void* out) const {
  return Read(offset, 1, 0, size, out);
}

FileBytes::~FileBytes() {
  if (fd_ >= 0) close(fd_);
}

bool FileBytes::Open(const char* path) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  bytes_ = nullptr;
  size_ = 0;
  // Looking for files that are not there is the usual case: the caller's
  // errno stays as it was.
  const ErrnoSaver errno_saver;
  int fd = -1;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat status;
  // Only for a regular file is st_size the length of what pread can deliver.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return false;
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(status.st_size);
  return true;
}

// Held memory takes precedence over a descriptor in Fetch and Crc32, and must outlive the windows
// that view it.
void FileBytes::Hold(const unsigned char* bytes, uint64_t size) {
  bytes_ = bytes;
  size_ = size;
}

bool FileBytes::ReadAt(uint64_t offset, uint64_t size,
                       unsigned char* out) const {
  const ErrnoSaver errno_saver;
  while (size > 0) {
    const ssize_t got = pread(fd_, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // pread may return fewer bytes than asked, hence the loop; 0 means that the file ends before
    // the range does, for example when it shrank after Open.
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<uint64_t>(got);
  }
  return true;
}

bool FileBytes::Fetch(uint64_t offset, uint64_t size, ByteBudget* budget,
                      ByteWindow* out) const {
  out->Release();
  // Written without offset + size, which could wrap: with size_ 100 and offset 90, a size of 20 is
  // refused because only 10 remain.
  if (offset > size_ || size > size_ - offset) return false;
  if (bytes_ != nullptr) {
    out->View(offset, bytes_ + offset, size);
    return true;
  }
  if (fd_ < 0 || !out->Allocate(budget, offset, size)) return false;
  if (ReadAt(offset, size, out->owned_data())) return true;
  out->Release();
  return false;
}

bool FileBytes::Crc32(ByteBudget* budget, uint32_t* crc) const {
  *crc = 0;
  if (bytes_ != nullptr) {
    *crc = Crc32Update(0, bytes_, size_);
    return true;
  }
  constexpr uint64_t kBlock = uint64_t{64} << 10;
  ByteWindow block;
  if (fd_ < 0 || !block.Allocate(budget, 0, kBlock)) return false;
  for (uint64_t at = 0; at < size_;) {
    // A file of 150000 bytes is read as 65536, 65536 and 18928. Passing the running CRC back in
    // gives the same result as one pass, as each update undoes the previous final inversion. After
    // a failed read `*crc` may cover only a prefix.
    const uint64_t block_size = size_ - at < kBlock ? size_ - at : kBlock;
    if (!ReadAt(at, block_size, block.owned_data())) return false;
    *crc = Crc32Update(*crc, block.data(), block_size);
    at += block_size;
  }
  return true;
}

}  // namespace symbol_files
}  // namespace debugging_internal
}  // namespace zarnet
