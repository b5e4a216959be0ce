// What a snapshot keeps of each object beyond its fixed layout, against
// what the loader reports of the same objects: the segments, the call-frame
// table, the build-id note and the file, for the program, the C library, the
// vDSO and an object loaded and unloaded by the test.
#include "debugging/internal/objects/object_extras.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debugging/internal/loaded_objects.h"

namespace zarnet {
namespace debugging_internal {
namespace {

using object_extras::ObjectFacts;

// Shared by the cases that take a snapshot. Each of them calls Refresh() itself before it looks
// anything up, so none relies on another having run first.
LoadedObjects objects;

// What dl_iterate_phdr says of the object that covers an address.
struct Expected {
  std::string name;
  uint64_t eh_frame_hdr = 0;
  std::vector<object_extras::Segment> segments;
  std::string build_id;
};

// Walks the notes from header to header, with name and descriptor each padded to 4 bytes. A 4-byte
// name puts the descriptor at 12 + 4 = 16, and a 20-byte descriptor then puts the next header at
// 36.
std::string BuildIdOf(const dl_phdr_info& info, const Elf64_Phdr& note) {
  const auto* bytes =
      reinterpret_cast<const unsigned char*>(info.dlpi_addr + note.p_vaddr);
  for (uint64_t at = 0; at + sizeof(Elf64_Nhdr) <= note.p_filesz;) {
    Elf64_Nhdr header;
    std::memcpy(&header, bytes + at, sizeof(header));
    const uint64_t desc = at + sizeof(header) + ((header.n_namesz + 3) & ~3u);
    if (header.n_type == NT_GNU_BUILD_ID) {
      // The id is raw bytes and may hold zeros, so its length comes from the header, not from a
      // terminator.
      return std::string(reinterpret_cast<const char*>(bytes + desc),
                         header.n_descsz);
    }
    at = desc + ((header.n_descsz + 3) & ~3u);
  }
  // An empty result lets ExpectedFor() try the object's next PT_NOTE.
  return "";
}

// The callback captures nothing, as dl_iterate_phdr takes a plain function pointer, so the address
// goes in and the answer comes out through Search.
Expected ExpectedFor(const void* pc) {
  struct Search {
    uintptr_t pc;
    Expected expected;
    bool found;
  } search = {reinterpret_cast<uintptr_t>(pc), {}, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        Expected expected;
        bool covers = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const Elf64_Phdr& phdr = info->dlpi_phdr[i];
          const uint64_t start = info->dlpi_addr + phdr.p_vaddr;
          if (phdr.p_type == PT_LOAD) {
            expected.segments.push_back({start, start + phdr.p_memsz,
                                         phdr.p_offset, phdr.p_filesz,
                                         phdr.p_flags});
            // The range is half open and uses the size in memory, so zero-filled data past the
            // file's bytes counts too. The loop still runs on after a hit, to collect the
            // remaining headers.
            covers |= s->pc >= start && s->pc < start + phdr.p_memsz;
          } else if (phdr.p_type == PT_GNU_EH_FRAME) {
            expected.eh_frame_hdr = start;
          } else if (phdr.p_type == PT_NOTE && expected.build_id.empty()) {
            expected.build_id = BuildIdOf(*info, phdr);
          }
        }
        // Returning 0 moves on to the next object; the 1 below ends the iteration.
        if (!covers) return 0;
        expected.name = info->dlpi_name == nullptr ? "" : info->dlpi_name;
        s->expected = expected;
        s->found = true;
        return 1;
      },
      &search);
  EXPECT_TRUE(search.found);
  return search.expected;
}

// readlink() writes no terminator: the zeroed buffer, with one byte held back, supplies it.
std::string ProgramPath() {
  char path[PATH_MAX] = {};
  EXPECT_GT(readlink("/proc/self/exe", path, sizeof(path) - 1), 0);
  return path;
}

// The caller gives the path because the loader reports an empty name for the program itself.
void ExpectFacts(const void* pc, const std::string& path) {
  ObjectFacts facts;
  ASSERT_TRUE(object_extras::FindObject(objects, pc, &facts));
  const Expected expected = ExpectedFor(pc);
  const object_extras::Record& record = facts.record;
  EXPECT_EQ(record.path, path);
  EXPECT_EQ(record.eh_frame_hdr, expected.eh_frame_hdr);
  EXPECT_NE(record.eh_frame_hdr_size, 0u);
  // Fatal, because the loop below indexes the record by the expected count. Segments are compared
  // in program header order.
  ASSERT_EQ(record.num_segments, expected.segments.size());
  for (size_t i = 0; i < expected.segments.size(); ++i) {
    EXPECT_EQ(record.segments[i].start, expected.segments[i].start) << i;
    EXPECT_EQ(record.segments[i].end, expected.segments[i].end) << i;
    EXPECT_EQ(record.segments[i].file_offset, expected.segments[i].file_offset);
    EXPECT_EQ(record.segments[i].flags, expected.segments[i].flags) << i;
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.build_id),
                        record.build_id_size),
            expected.build_id);
  EXPECT_LE(facts.map_start, reinterpret_cast<uint64_t>(pc));
  EXPECT_GT(facts.map_end, reinterpret_cast<uint64_t>(pc));
}

TEST(ObjectExtrasTest, RecordsWhatTheLoaderReports) {
  ASSERT_GT(objects.Refresh(), 0);
  {
    SCOPED_TRACE("program");
    ExpectFacts(reinterpret_cast<const void*>(&ExpectFacts), ProgramPath());
  }
  {
    SCOPED_TRACE("C library");
    const void* pc = reinterpret_cast<const void*>(&getpid);
    ExpectFacts(pc, ExpectedFor(pc).name);
  }
  {
    SCOPED_TRACE("vDSO");
    // This is the address of the vDSO's ELF header; the lookup uses the byte after it, so it is
    // not just a match on the start address.
    const auto* vdso =
        reinterpret_cast<const char*>(getauxval(AT_SYSINFO_EHDR));
    // A process may have none (valgrind hides it).
    if (vdso != nullptr) ExpectFacts(vdso + 1, "linux-vdso.so.1");
  }
  ObjectFacts facts;
  ASSERT_TRUE(object_extras::FindObject(
      objects, reinterpret_cast<const void*>(&getpid), &facts));
  EXPECT_TRUE(facts.permanent);
}

TEST(ObjectExtrasTest, AnObjectUnloadedSinceTheSnapshotIsNotFound) {
  void* handle = dlopen(ZARNET_LOADED_OBJECT, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  const void* pc = dlsym(handle, "LoadedObjectAdd");
  ASSERT_NE(pc, nullptr);
  // Taken while the object is loaded, so that the snapshot lists it; otherwise the last check
  // would pass without proving anything.
  ASSERT_GT(objects.Refresh(), 0);
  ObjectFacts facts;
  ASSERT_TRUE(object_extras::FindObject(objects, pc, &facts));
  EXPECT_FALSE(facts.permanent);
  EXPECT_EQ(facts.record.path, std::string(ZARNET_LOADED_OBJECT));
  ASSERT_EQ(dlclose(handle), 0);
  // No Refresh() follows dlclose(), so the snapshot is now out of date and the lookup itself has
  // to notice. Here pc is only a number to look up and must not be dereferenced.
  EXPECT_FALSE(object_extras::FindObject(objects, pc, &facts));
}

// A PT_NOTE aligned to 8, as the linkers make the one of
// NT_GNU_PROPERTY_TYPE_0, whose first descriptor is no multiple of 8: only
// a walk at 8 lands on the build-id note after its padding.
TEST(ObjectExtrasTest, FindsTheBuildIdInNotesAlignedTo8) {
  struct Note {
    Elf64_Nhdr header;
    char name[4];
  };
  // The property note's descriptor ends at 16 + 4 = 20 and is padded to 24. A walk at 4 would read
  // a header at 20, take the build-id note's descriptor size, 20, for the type, and miss the id.
  struct {
    Note property = {{4, 4, NT_GNU_PROPERTY_TYPE_0}, "GNU"};
    unsigned char property_desc[8] = {1, 2, 3, 4};
    Note build_id = {{4, 20, NT_GNU_BUILD_ID}, "GNU"};
    unsigned char build_id_desc[20] = {0xb1, 0xb2, 0xb3, 0xb4, 0xb5};
  } notes;
  static_assert(offsetof(decltype(notes), build_id) == 24 &&
                    offsetof(decltype(notes), build_id_desc) == 40,
                "the notes as laid out at 8");
  Elf64_Phdr phdr = {};
  phdr.p_type = PT_NOTE;
  // The real address of the notes, which is why FillRecord() gets 0 after the header count.
  phdr.p_vaddr = reinterpret_cast<uint64_t>(&notes);
  phdr.p_filesz = sizeof(notes);
  phdr.p_memsz = sizeof(notes);
  phdr.p_align = 8;
  object_extras::Record record;
  object_extras::FillRecord(&phdr, 1, 0, "", &record);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.build_id),
                        record.build_id_size),
            std::string(reinterpret_cast<const char*>(notes.build_id_desc),
                        sizeof(notes.build_id_desc)));
}

TEST(ObjectExtrasTest, NothingBeforeTheFirstSnapshot) {
  // An instance of its own, never refreshed, whatever the other cases did to the shared one. The
  // address is one that another case does find.
  static LoadedObjects fresh;
  ObjectFacts facts;
  EXPECT_FALSE(object_extras::FindObject(
      fresh, reinterpret_cast<const void*>(&getpid), &facts));
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
