/*
 * Keeps, beside each LoadedObjects, a record of every object's segments, build-id, path and index
 * words. On the refresh side, ExtrasForRefresh finds or maps the storage, FillRecord builds a
 * plain Record from program headers, and StoreRecord copies it out as atomic words. Readers copy
 * those words back without a lock, so a record may change midway: counts are clamped and paths
 * terminated here, while whether the copy is whole is for the caller's sequence check.
 */
#include "debugging/internal/objects/object_extras.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "debugging/internal/elf/elf_check_common.h"
#include "debugging/internal/elf/elf_notes.h"

namespace zarnet {
namespace debugging_internal {
namespace object_extras {

namespace {}  // namespace

// Starts zeroed as static data; a null owner marks a free entry, and FindExtras stops at the first
// one, so entries must fill without gaps.
Registration registry[kMaxRegistered];

namespace {

// Bytes of PT_NOTE segments searched for the build-id: the linkers put it
// first, in a note segment of a few dozen bytes.
constexpr uint64_t kMaxNoteBytes = 1024;

Extras* MapExtras() {
  void* memory = mmap(nullptr, sizeof(Extras), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Zero pages: every word is already 0, so the placement runs no code that
  // touches them.
  return new (memory) Extras;
}

void ReadBuildId(const Elf64_Phdr& note, uint64_t load_bias, Record* record) {
  unsigned char bytes[kMaxNoteBytes];
  const elf_check::MemoryPiece piece = {load_bias + note.p_vaddr,
                                        std::min(note.p_filesz, kMaxNoteBytes)};
  if (elf_check::CopyOwnMemory(getpid(), &piece, 1, bytes) !=
      elf_check::CopyResult::kCopied) {
    // The size stays 0, so FillRecord tries the next PT_NOTE segment.
    return;
  }
  elf_notes::NotePart desc;
  if (!elf_notes::FindGnuBuildId(bytes, piece.size, note.p_align, &desc)) {
    return;
  }
  record->build_id_size = std::min<uint64_t>(desc.size, kMaxBuildIdSize);
  std::memcpy(record->build_id, bytes + desc.offset, record->build_id_size);
}

}  // namespace

Extras* ExtrasForRefresh(const LoadedObjects* owner) {
  if (Extras* extras = FindExtras(owner)) return extras;
  for (Registration& entry : registry) {
    const LoadedObjects* expected = nullptr;
    // The swap from null claims the entry against other threads. The owner becomes visible before
    // the extras, so a concurrent FindExtras may match it and still return null.
    if (!entry.owner.compare_exchange_strong(expected, owner)) continue;
    Extras* extras = MapExtras();
    entry.extras.store(extras, std::memory_order_release);
    return extras;
  }
  return nullptr;
}

void FillRecord(const Elf64_Phdr* phdrs, int phnum, uint64_t load_bias,
                const char* path, Record* record) {
  // The steps below rely on these zeros: the segment count, the build-id test and the path's final
  // NUL.
  std::memset(record, 0, sizeof(*record));
  std::strncpy(record->path, path, sizeof(record->path) - 1);
  for (int i = 0; i < phnum; ++i) {
    const Elf64_Phdr& phdr = phdrs[i];
    if (phdr.p_type == PT_LOAD && record->num_segments < kMaxSegments) {
      record->segments[record->num_segments++] = {
          load_bias + phdr.p_vaddr, load_bias + phdr.p_vaddr + phdr.p_memsz,
          phdr.p_offset, phdr.p_filesz, phdr.p_flags};
    } else if (phdr.p_type == PT_GNU_EH_FRAME) {
      record->eh_frame_hdr = load_bias + phdr.p_vaddr;
      record->eh_frame_hdr_size = phdr.p_memsz;
    } else if (phdr.p_type == PT_NOTE && record->build_id_size == 0) {
      ReadBuildId(phdr, load_bias, record);
    }
  }
}

void StoreRecord(const Record& record, StoredRecord* to) {
  for (size_t i = 0; i < kRecordWords; ++i) {
    uint64_t word;
    std::memcpy(&word, reinterpret_cast<const char*>(&record) + i * 8, 8);
    // Pairs with the readers' acquire loads: whoever sees this word also sees what the writer
    // stored before it.
    to->words[i].store(word, std::memory_order_release);
  }
}

namespace {

constexpr size_t WordOf(size_t offset) { return offset / sizeof(uint64_t); }
constexpr size_t kPathWords = kMaxPathSize / sizeof(uint64_t);
constexpr size_t kSegmentWords = sizeof(Segment) / sizeof(uint64_t);

void LoadWords(const StoredRecord& from, size_t first, size_t count, void* to) {
  for (size_t i = 0; i < count; ++i) {
    const uint64_t word = from.words[first + i].load(std::memory_order_acquire);
    std::memcpy(static_cast<char*>(to) + i * sizeof(word), &word, sizeof(word));
  }
}

// The path's words through the one with its NUL; returns the bytes copied.
size_t LoadPathWords(const StoredRecord& from, char* out) {
  // Three leading words, 40 of segments and 5 of build-id put the path at word 48.
  constexpr size_t kFirst = WordOf(offsetof(Record, path));
  for (size_t i = 0; i < kPathWords; ++i) {
    const uint64_t word =
        from.words[kFirst + i].load(std::memory_order_acquire);
    std::memcpy(out + i * sizeof(word), &word, sizeof(word));
    // "/lib/a.so" takes 10 bytes with its NUL, so the second word ends the loop and 16 is
    // returned.
    if (ZeroByteMarks(word) != 0) return (i + 1) * sizeof(word);
  }
  out[kMaxPathSize - 1] = '\0';
  return kMaxPathSize;
}

}  // namespace

// Only the segments the record has, and the path only through its NUL:
// the stack unwinder asks for every frame.
void LoadRecord(const StoredRecord& from, Record* record) {
  constexpr size_t kSegmentsWord = WordOf(offsetof(Record, segments));
  LoadWords(from, 0, kSegmentsWord, record);
  // Clamped before it sizes the copy: a torn count would otherwise run past the segments array.
  record->num_segments = std::min<uint64_t>(record->num_segments, kMaxSegments);
  const size_t segment_words = record->num_segments * kSegmentWords;
  LoadWords(from, kSegmentsWord, segment_words, record->segments);
  // With 4 segments, 20 words were loaded and the other 160 bytes are cleared; with 8 the length
  // is 0.
  std::memset(&record->segments[record->num_segments], 0,
              sizeof(record->segments) - segment_words * sizeof(uint64_t));
  record->build_id_size = static_cast<uint64_t>(
      LoadBuildId(&from.words[kLabelFirst], record->build_id));
  const size_t path_bytes = LoadPathWords(from, record->path);
  std::memset(record->path + path_bytes, 0, kMaxPathSize - path_bytes);
  LoadWords(from, WordOf(offsetof(Record, index)), kIndexWords, record->index);
}

void LoadIndexWords(const StoredRecord& from, uint64_t* index) {
  LoadWords(from, WordOf(offsetof(Record, index)), kIndexWords, index);
}

int PathWords(const StoredRecord& from) {
  char path[kMaxPathSize];
  // The count includes the NUL's word, so it lies between 1 and 32.
  return static_cast<int>(LoadPathWords(from, path) / sizeof(uint64_t));
}

}  // namespace object_extras
}  // namespace debugging_internal
}  // namespace zarnet
