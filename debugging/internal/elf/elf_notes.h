// How the NT_GNU_BUILD_ID note is found among the notes of one SHT_NOTE
// section or PT_NOTE segment, for every reader of notes: the records of the
// loaded objects (a copy of their PT_NOTE memory), the symbol-file reader
// (a file's note sections) and vdsoinfo (a dumped image's PT_NOTE). The
// caller hands over bytes that it may read whole; whatever sizes a note
// claims, nothing outside them is read. No heap and no locks, so a signal
// handler may call it. Internal to the library: not installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_ELF_ELF_NOTES_H_
#define ZARNET_DEBUGGING_INTERNAL_ELF_ELF_NOTES_H_

#include <elf.h>

#include <cstdint>
#include <cstring>

namespace zarnet {
namespace debugging_internal {
namespace elf_notes {

// Notes are laid out at 4 bytes, or at 8 in a section or segment aligned to
// 8 (x86-64's NT_GNU_PROPERTY_TYPE_0). The descriptor and the next note
// start at that alignment counted from the note's start, so that a 12-byte
// header and a 4-byte name put an 8-aligned descriptor at 16, not at 20.
inline uint64_t NoteAlignment(uint64_t sh_addralign_or_p_align) {
  return sh_addralign_or_p_align == 8 ? 8 : 4;
}

// [offset, offset + size) of the notes' bytes.
struct NotePart {
  uint64_t offset;
  uint64_t size;
};

struct Note {
  uint32_t n_type;
  NotePart name;
  NotePart desc;
  uint64_t next;  // Where the next note would start; `size` at the end.
};

// `at` rounded up to `alignment` into `*out`; false past `size`.
inline bool AlignWithin(uint64_t at, uint64_t alignment, uint64_t size,
                        uint64_t* out) {
  const uint64_t padding = (alignment - at % alignment) % alignment;
  if (at > size || padding > size - at) return false;
  *out = at + padding;
  return true;
}

// The note at `at`; false when its header, name or descriptor does not fit
// in `size`. The last note's padding may be missing.
inline bool ReadNote(const unsigned char* notes, uint64_t size,
                     uint64_t alignment, uint64_t at, Note* note) {
  Elf64_Nhdr header;
  if (at > size || size - at < sizeof(header)) return false;
  std::memcpy(&header, notes + at, sizeof(header));
  const uint64_t name = at + sizeof(header);
  uint64_t desc = 0;
  if (header.n_namesz > size - name ||
      !AlignWithin(name + header.n_namesz, alignment, size, &desc) ||
      header.n_descsz > size - desc) {
    return false;
  }
  const uint64_t desc_end = desc + header.n_descsz;
  note->n_type = header.n_type;
  note->name = {name, header.n_namesz};
  note->desc = {desc, header.n_descsz};
  if (!AlignWithin(desc_end, alignment, size, &note->next)) note->next = size;
  return true;
}

inline bool IsGnuBuildId(const unsigned char* notes, const Note& note) {
  static constexpr char kGnu[] = "GNU";
  return note.n_type == NT_GNU_BUILD_ID && note.name.size == sizeof(kGnu) &&
         std::memcmp(notes + note.name.offset, kGnu, sizeof(kGnu)) == 0;
}

// The descriptor of the first NT_GNU_BUILD_ID note named "GNU" in the
// `size` bytes at `notes`, laid out as `sh_addralign_or_p_align` says;
// false when none comes before the end or before a note that does not fit.
inline bool FindGnuBuildId(const unsigned char* notes, uint64_t size,
                           uint64_t sh_addralign_or_p_align, NotePart* desc) {
  const uint64_t alignment = NoteAlignment(sh_addralign_or_p_align);
  Note note;
  // Each note takes at least its header, so the walk ends.
  for (uint64_t at = 0; ReadNote(notes, size, alignment, at, &note);
       at = note.next) {
    if (IsGnuBuildId(notes, note)) {
      *desc = note.desc;
      return true;
    }
  }
  return false;
}

}  // namespace elf_notes
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_ELF_ELF_NOTES_H_
