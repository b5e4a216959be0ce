// The build-id search over notes made here, each case in a buffer of just
// its size, so that ASan sees any read past the end: notes laid out at 4
// and at 8, a build-id after other notes, and notes whose sizes lie.
#include "debugging/internal/elf/elf_notes.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zarnet {
namespace debugging_internal {
namespace {

using elf_notes::FindGnuBuildId;
using elf_notes::NotePart;
using Bytes = std::vector<unsigned char>;

Bytes Id() {
  // Parentheses matter here: they give 20 bytes of 0xab, where braces would give two bytes, 20 and
  // 0xab.
  Bytes id(20, 0xab);
  return id;
}

// Pads by the offset from the start of the buffer, so a note is laid out right only if the one
// before it was padded too.
void Pad(Bytes* bytes, uint64_t alignment) {
  while (bytes->size() % alignment != 0) bytes->push_back(0);
}

// `name` with its NUL.
void AppendNote(Bytes* bytes, uint64_t alignment, const std::string& name,
                uint32_t type, const Bytes& desc) {
  // The header holds the sizes before padding, the name's with its NUL: "GNU" gives 4.
  const Elf64_Nhdr header = {static_cast<uint32_t>(name.size() + 1),
                             static_cast<uint32_t>(desc.size()), type};
  const auto* raw = reinterpret_cast<const unsigned char*>(&header);
  bytes->insert(bytes->end(), raw, raw + sizeof(header));
  bytes->insert(bytes->end(), name.c_str(), name.c_str() + name.size() + 1);
  Pad(bytes, alignment);
  bytes->insert(bytes->end(), desc.begin(), desc.end());
  Pad(bytes, alignment);
}

// A build-id note gets the 20 bytes of Id(), another type a 4-byte descriptor, so at alignment 4
// they take 36 and 20 bytes.
Bytes Notes(uint64_t alignment, std::initializer_list<uint32_t> gnu_types) {
  Bytes bytes;
  for (const uint32_t type : gnu_types) {
    AppendNote(&bytes, alignment, "GNU", type,
               type == NT_GNU_BUILD_ID ? Id() : Bytes(4, 0x11));
  }
  return bytes;
}

// Works on a copy, so one set of notes serves several cases. In the first note, offset 0 is namesz
// and offset 4 is descsz; the word must lie within the bytes.
Bytes WithWord(Bytes bytes, size_t offset, uint32_t word) {
  std::memcpy(bytes.data() + offset, &word, sizeof(word));
  return bytes;
}

Bytes OtherNameThenBuildId() {
  Bytes bytes;
  // Only the name tells this note from a real build-id. With its NUL it takes 5 bytes, so the
  // descriptor starts at 20 and the next note at 28, whose own descriptor is then at 28 + 16 = 44.
  AppendNote(&bytes, 4, "GNUX", NT_GNU_BUILD_ID, Bytes(8, 0x22));
  AppendNote(&bytes, 4, "GNU", NT_GNU_BUILD_ID, Id());
  return bytes;
}

Bytes UnpaddedLast() {
  Bytes bytes;
  AppendNote(&bytes, 4, "GNU", NT_GNU_BUILD_ID, Bytes(3, 0x33));
  // Drops the one byte of padding that AppendNote put after the 3-byte descriptor: 20 bytes become
  // 19.
  bytes.resize(sizeof(Elf64_Nhdr) + 4 + 3);
  return bytes;
}

struct NotesCase {
  const char* name;
  Bytes bytes;
  uint64_t size;  // Of the buffer searched: the bytes are cut to it.
  uint64_t align_field;
  bool found;
  // The offset counts from the start of the buffer, not of the note; compared only when `found` is
  // true.
  NotePart desc;
};

std::vector<NotesCase> Cases() {
  const Bytes one = Notes(4, {NT_GNU_BUILD_ID});
  const Bytes after_tag = Notes(4, {NT_GNU_ABI_TAG, NT_GNU_BUILD_ID});
  const Bytes other_name = OtherNameThenBuildId();
  const Bytes at_8 = Notes(8, {NT_GNU_PROPERTY_TYPE_0, NT_GNU_BUILD_ID});
  // A descsz of 21 ends at 16 + 21 = 37, one past the 36 bytes. With 0xfffffffc, a sum kept in 32
  // bits would wrap: 16 + 0xfffffffc gives 12, which seems to fit.
  return {
      {"one build-id note", one, one.size(), 4, true, {16, 20}},
      {"after another note", after_tag, after_tag.size(), 4, true, {36, 20}},
      {"after a note of another name",
       other_name,
       other_name.size(),
       4,
       true,
       {44, 20}},
      {"\"GNU\" of another type only",
       Notes(4, {NT_GNU_PROPERTY_TYPE_0}),
       20,
       4,
       false,
       {}},
      {"no bytes", one, 0, 4, false, {}},
      {"header cut short", one, 11, 4, false, {}},
      {"descriptor past the end", one, 35, 4, false, {}},
      {"descsz past the end", WithWord(one, 4, 21), one.size(), 4, false, {}},
      {"namesz near 2^32",
       WithWord(one, 0, 0xfffffffc),
       one.size(),
       4,
       false,
       {}},
      {"descsz near 2^32",
       WithWord(one, 4, 0xfffffffc),
       one.size(),
       4,
       false,
       {}},
      {"build-id cut after a whole note", after_tag, 40, 4, false, {}},
      {"last note without its padding", UnpaddedLast(), 19, 4, true, {16, 3}},
      {"8-aligned, descriptor at 16 after a 4-byte name",
       Notes(8, {3}),
       36,
       8,
       true,
       {16, 20}},
      {"8-aligned, after a note padded to 8",
       at_8,
       at_8.size(),
       8,
       true,
       {40, 20}},
      {"alignment neither 4 nor 8 read as 4",
       after_tag,
       after_tag.size(),
       1,
       true,
       {36, 20}},
  };
}

TEST(ElfNotesTest, FindsTheBuildIdWithinTheBytesOnly) {
  for (const NotesCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A larger size would make the copy below read past the case's own bytes.
    ASSERT_LE(c.size, c.bytes.size());
    const Bytes exact(c.bytes.data(), c.bytes.data() + c.size);
    // Starts with values no case expects, so a search that returns true without filling `desc`
    // fails.
    NotePart desc = {~uint64_t{0}, ~uint64_t{0}};
    ASSERT_EQ(FindGnuBuildId(exact.data(), exact.size(), c.align_field, &desc),
              c.found);
    if (!c.found) continue;
    EXPECT_EQ(desc.offset, c.desc.offset);
    EXPECT_EQ(desc.size, c.desc.size);
  }
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
