// The one bounded reader of the symbol-file reader: bytes of a file taken
// with pread into heap buffers charged to a budget, or viewed where they are
// held already (a decompressed image). Nothing is mapped, so a file that is
// truncated or rewritten meanwhile gives a short read, never a SIGBUS.
//
// A ByteWindow is also the `Reader` of elf/elf_image_tables.h over its
// bytes, addressed by file offset: the section headers, symbol records and
// strings are read through it by the library's reading rules. Internal to
// the library: not installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_FILE_BYTES_H_
#define ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_FILE_BYTES_H_

#include <cstddef>
#include <cstdint>

#include "debugging/internal/elf/elf_check_common.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_files {

// The memory that one read may still take.
class ByteBudget {
 public:
  explicit ByteBudget(uint64_t max_bytes) : left_(max_bytes) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  bool Take(uint64_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }
  void Give(uint64_t bytes) { left_ += bytes; }
  uint64_t left() const { return left_; }

 private:
  uint64_t left_;
};

// Bytes [start, start + size) of a file: owned (heap, charged to a budget
// until the window lets them go) or viewed.
class ByteWindow : public elf_check::ReaderBase {
 public:
  ByteWindow() = default;
  ~ByteWindow() { Release(); }
  ByteWindow(const ByteWindow&) = delete;
  ByteWindow& operator=(const ByteWindow&) = delete;

  // Heap bytes for [start, start + size); false over the budget or when
  // the heap refuses.
  bool Allocate(ByteBudget* budget, uint64_t start, uint64_t size);
  // Bytes that someone else holds for as long as the window is used.
  void View(uint64_t start, const unsigned char* bytes, uint64_t size);
  void Release();

  uint64_t start() const { return start_; }
  uint64_t size() const { return size_; }
  const unsigned char* data() const { return bytes_; }
  unsigned char* owned_data() { return owned_; }

  // [offset, offset + size) lies in the window.
  bool Holds(uint64_t offset, uint64_t size) const {
    return offset >= start_ && offset - start_ <= size_ &&
           size <= size_ - (offset - start_);
  }
  // The byte at file offset `offset`, which Holds vouched for.
  const unsigned char* At(uint64_t offset) const {
    return bytes_ + (offset - start_);
  }

  // The Reader of elf_image_tables.h: `record` is a file offset.
  bool Read(uint64_t record, size_t alignment, size_t offset, size_t size,
            void* out) const;
  // What elf_check::TerminatedStrings reads with.
  bool Copy(uint64_t offset, size_t size, void* out) const;

 private:
  uint64_t start_ = 0;
  uint64_t size_ = 0;
  const unsigned char* bytes_ = nullptr;
  unsigned char* owned_ = nullptr;
  ByteBudget* budget_ = nullptr;  // Of owned_ bytes.
};

// A file's bytes: an open descriptor read with pread, or bytes in memory.
class FileBytes {
 public:
  FileBytes() = default;
  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  // Opens a regular file read-only; false when it cannot.
  bool Open(const char* path);
  // Serves `bytes`, which the caller keeps, as a file's.
  void Hold(const unsigned char* bytes, uint64_t size);

  bool is_open() const { return fd_ >= 0 || bytes_ != nullptr; }
  // The size the file had when it was opened.
  uint64_t size() const { return size_; }

  // [offset, offset + size) of the file; false past its end, over the
  // budget, or when a read comes up short (the file shrank).
  bool Fetch(uint64_t offset, uint64_t size, ByteBudget* budget,
             ByteWindow* out) const;

  // The CRC-32 of the whole file (crc32.h), read a block at a time.
  bool Crc32(ByteBudget* budget, uint32_t* crc) const;

 private:
  bool ReadAt(uint64_t offset, uint64_t size, unsigned char* out) const;

  int fd_ = -1;
  const unsigned char* bytes_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace symbol_files
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_FILE_BYTES_H_
