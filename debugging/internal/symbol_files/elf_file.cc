/*
 * Takes apart an ELF file one table at a time, treating its headers as unproved input.
 * ElfFile::Open must succeed first: it keeps the ELF header and the section headers in windows
 * that the finders then read from. Sections are found by type or by name, checked against the
 * file's size, and their contents fetched into short-lived windows charged to the caller's budget.
 * FindSymbolTable checks headers only; ReadFunctionTable takes its result, fetches both tables and
 * passes each usable function symbol to a sink.
 */
#include "debugging/internal/symbol_files/elf_file.h"

#include <elf.h>

#include <cstring>

#include "debugging/internal/elf/elf_image_tables.h"
#include "debugging/internal/elf/elf_notes.h"
#include "debugging/internal/elf/elf_symbol_rules.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_files {
namespace {

using elf_image_tables::ReadField;

// Notes bigger than this are no build-id notes worth reading.
constexpr uint64_t kMaxNoteSection = uint64_t{1} << 20;
// The longest name accepted is 255 bytes; with its NUL it fills 256, and the CRC takes 4 more, so
// 260 of these 264 bytes are enough.
constexpr uint64_t kMaxDebuglinkSection = Debuglink::kMaxName + 8;

// `alignment` must be a power of two, or the mask is wrong. AlignUp(10, 4) is 13 with the low two
// bits cleared, 12; a multiple such as 8 stays 8.
constexpr uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// The section's bytes lie inside the file.
bool InFile(const FileBytes& bytes, const Elf64_Shdr& shdr) {
  // SHT_NOBITS sections have a size but no bytes in the file. The offset is compared first so that
  // the subtraction cannot wrap: in a file of 1000 bytes, offset 900 leaves 100, and a size of 200
  // is refused without forming a sum that could overflow.
  return shdr.sh_type != SHT_NOBITS && shdr.sh_offset <= bytes.size() &&
         shdr.sh_size <= bytes.size() - shdr.sh_offset;
}

// An undefined symbol is a reference to a function in some other object and has no address here.
// For STT_GNU_IFUNC the value is the resolver's address.
bool IsFunction(const Elf64_Sym& sym) {
  const unsigned char type = ELF64_ST_TYPE(sym.st_info);
  return (type == STT_FUNC || type == STT_GNU_IFUNC) &&
         sym.st_shndx != SHN_UNDEF;
}

}  // namespace

// Keeps the pointer, so `bytes` must outlive this object's use. The count is reset first: after a
// failed Open, Section refuses every index and the finders that loop over sections find nothing.
bool ElfFile::Open(const FileBytes* bytes, ByteBudget* budget) {
  bytes_ = bytes;
  num_sections_ = 0;
  bool elf64_lsb = false;
  uint64_t e_shoff = 0;
  Elf64_Half e_shentsize = 0;
  Elf64_Half e_shnum = 0;
  Elf64_Half e_shstrndx = 0;
  if (!bytes->Fetch(0, sizeof(Elf64_Ehdr), budget, &header_) ||
      !elf_image_tables::ReadIdent(header_, 0, &elf64_lsb) || !elf64_lsb ||
      !ReadField<Elf64_Ehdr>(header_, 0, offsetof(Elf64_Ehdr, e_shoff),
                             &e_shoff) ||
      !ReadField<Elf64_Ehdr>(header_, 0, offsetof(Elf64_Ehdr, e_shentsize),
                             &e_shentsize) ||
      !ReadField<Elf64_Ehdr>(header_, 0, offsetof(Elf64_Ehdr, e_shnum),
                             &e_shnum) ||
      !ReadField<Elf64_Ehdr>(header_, 0, offsetof(Elf64_Ehdr, e_shstrndx),
                             &e_shstrndx)) {
    return false;
  }
  if (e_shoff == 0 || e_shentsize != sizeof(Elf64_Shdr)) return false;
  if (!ReadSectionCount(e_shoff, e_shnum, budget)) return false;
  // Unusable names do not fail Open, because symbol tables and notes are found by section type;
  // only FindNamed, and FindDebuglink through it, need the names.
  ReadSectionNames(e_shstrndx, budget);
  return true;
}

// With 0xff00 sections or more, e_shnum is 0 and section 0's sh_size counts
// them (and e_shstrndx is SHN_XINDEX, section 0's sh_link the index).
bool ElfFile::ReadSectionCount(uint64_t e_shoff, Elf64_Half e_shnum,
                               ByteBudget* budget) {
  uint64_t count = e_shnum;
  if (count == 0) {
    if (!bytes_->Fetch(e_shoff, sizeof(Elf64_Shdr), budget, &sections_) ||
        !ReadField<Elf64_Shdr>(sections_, e_shoff,
                               offsetof(Elf64_Shdr, sh_size), &count)) {
      return false;
    }
  }
  // Bounding the count by what the file could hold also keeps the multiplication below from
  // overflowing: with 64-byte headers, a file of 6400 bytes can have 100 at most.
  if (count == 0 || count > bytes_->size() / sizeof(Elf64_Shdr)) return false;
  if (!bytes_->Fetch(e_shoff, count * sizeof(Elf64_Shdr), budget, &sections_)) {
    return false;
  }
  // Set only after the whole table is held, since Section relies on it as the bound of sections_.
  num_sections_ = count;
  return true;
}

// Runs after ReadSectionCount, because it looks up the string table through Section.
void ElfFile::ReadSectionNames(Elf64_Half e_shstrndx, ByteBudget* budget) {
  uint64_t index = e_shstrndx;
  Elf64_Shdr shdr;
  if (index == SHN_XINDEX) {
    if (!Section(0, &shdr)) return;
    index = shdr.sh_link;
  }
  if (!Section(index, &shdr) || shdr.sh_type != SHT_STRTAB ||
      !InFile(*bytes_, shdr) ||
      !bytes_->Fetch(shdr.sh_offset, shdr.sh_size, budget, &names_) ||
      !terminated_names_.Find(names_, shdr.sh_offset, shdr.sh_size)) {
    // Needed even after a successful Fetch whose strings have no usable terminator: a null
    // names_.data() is how FindNamed knows that there are no names.
    names_.Release();
  }
}

bool ElfFile::Section(uint64_t index, Elf64_Shdr* out) const {
  if (index >= num_sections_) return false;
  return sections_.Read(sections_.start() + index * sizeof(Elf64_Shdr),
                        alignof(Elf64_Shdr), 0, sizeof(Elf64_Shdr), out);
}

// `*out` is overwritten by every section tried, so it means something only when this returns true.
bool ElfFile::FindNamed(const char* name, Elf64_Shdr* out) const {
  if (names_.data() == nullptr) return false;
  // Section 0 is the reserved null entry, so the search starts at 1.
  for (uint64_t i = 1; i < num_sections_; ++i) {
    if (!Section(i, out) || !InFile(*bytes_, *out)) continue;
    // A name that Holds vouches for ends inside the table: strcmp stops
    // there at the latest.
    if (terminated_names_.Holds(out->sh_name) &&
        std::strcmp(reinterpret_cast<const char*>(
                        names_.At(names_.start() + out->sh_name)),
                    name) == 0) {
      return true;
    }
  }
  return false;
}

bool ElfFile::FindSymbolTable(SymbolTable* out) const {
  for (uint64_t i = 1; i < num_sections_; ++i) {
    if (!Section(i, &out->symtab)) return false;
    if (out->symtab.sh_type != SHT_SYMTAB) continue;
    const Elf64_Shdr& symtab = out->symtab;
    // Only the first SHT_SYMTAB counts: when its headers fail, the search ends instead of trying a
    // later one. The multiple-of-record check makes the division below exact.
    if (symtab.sh_entsize != sizeof(Elf64_Sym) ||
        symtab.sh_size % sizeof(Elf64_Sym) != 0 ||
        symtab.sh_offset % alignof(Elf64_Sym) != 0 ||
        !InFile(*bytes_, symtab) || !Section(symtab.sh_link, &out->strtab) ||
        out->strtab.sh_type != SHT_STRTAB || !InFile(*bytes_, out->strtab)) {
      return false;
    }
    out->count = symtab.sh_size / sizeof(Elf64_Sym);
    return true;
  }
  return false;
}

// Tries each SHT_NOTE section whatever its name; one that is unreadable, too big or without a
// match does not end the search.
bool ElfFile::HasBuildId(const unsigned char* id, int size,
                         ByteBudget* budget) const {
  Elf64_Shdr shdr;
  for (uint64_t i = 1; i < num_sections_; ++i) {
    if (Section(i, &shdr) && shdr.sh_type == SHT_NOTE &&
        NotesHoldBuildId(shdr, id, size, budget)) {
      return true;
    }
  }
  return false;
}

bool ElfFile::NotesHoldBuildId(const Elf64_Shdr& notes, const unsigned char* id,
                               int size, ByteBudget* budget) const {
  ByteWindow note_bytes;
  elf_notes::NotePart desc;
  if (!InFile(*bytes_, notes) || notes.sh_size > kMaxNoteSection ||
      !bytes_->Fetch(notes.sh_offset, notes.sh_size, budget, &note_bytes) ||
      !elf_notes::FindGnuBuildId(note_bytes.data(), notes.sh_size,
                                 notes.sh_addralign, &desc)) {
    return false;
  }
  // The sizes are compared before memcmp, so `id` is not read beyond `size` bytes. A negative size
  // converts to a huge value and matches nothing.
  return desc.size == static_cast<uint64_t>(size) &&
         std::memcmp(note_bytes.data() + desc.offset, id, desc.size) == 0;
}

// The name, its NUL, padding to 4 bytes, then the CRC-32 in 4 bytes.
bool ElfFile::FindDebuglink(ByteBudget* budget, Debuglink* out) const {
  Elf64_Shdr shdr;
  ByteWindow link_bytes;
  if (!FindNamed(".gnu_debuglink", &shdr) ||
      shdr.sh_size > kMaxDebuglinkSection ||
      !bytes_->Fetch(shdr.sh_offset, shdr.sh_size, budget, &link_bytes)) {
    return false;
  }
  const auto* name = reinterpret_cast<const char*>(link_bytes.data());
  const size_t length = strnlen(name, shdr.sh_size);
  // A name of 9 bytes ends with its NUL at offset 9, so the CRC starts at 12. Without a NUL in the
  // section, length is sh_size and crc_at falls beyond the window, so the Read below fails; that
  // is what makes copying length + 1 bytes sound.
  const uint64_t crc_at = AlignUp(length + 1, 4);
  // A name with a directory would lead out of the places searched.
  if (length == 0 || length >= Debuglink::kMaxName ||
      std::memchr(name, '/', length) != nullptr ||
      !link_bytes.Read(shdr.sh_offset + crc_at, 1, 0, sizeof(out->crc),
                       &out->crc)) {
    return false;
  }
  std::memcpy(out->name, name, length + 1);
  return true;
}

// Offset and size must both match exactly, which ties a segment known from elsewhere to its
// program header here. With e_phnum 0 the loop does not run and the answer is false.
bool ElfFile::FindLoadSegment(uint64_t p_offset, uint64_t p_filesz,
                              ByteBudget* budget, Elf64_Phdr* out) const {
  uint64_t e_phoff = 0;
  Elf64_Half e_phentsize = 0;
  Elf64_Half e_phnum = 0;
  ByteWindow headers;
  if (!ReadField<Elf64_Ehdr>(header_, 0, offsetof(Elf64_Ehdr, e_phoff),
                             &e_phoff) ||
      !ReadField<Elf64_Ehdr>(header_, 0, offsetof(Elf64_Ehdr, e_phentsize),
                             &e_phentsize) ||
      !ReadField<Elf64_Ehdr>(header_, 0, offsetof(Elf64_Ehdr, e_phnum),
                             &e_phnum) ||
      e_phentsize != sizeof(Elf64_Phdr) ||
      !bytes_->Fetch(e_phoff, uint64_t{e_phnum} * sizeof(Elf64_Phdr), budget,
                     &headers)) {
    return false;
  }
  for (uint64_t i = 0; i < e_phnum; ++i) {
    if (!headers.Read(e_phoff + i * sizeof(Elf64_Phdr), alignof(Elf64_Phdr), 0,
                      sizeof(Elf64_Phdr), out)) {
      return false;
    }
    if (out->p_type == PT_LOAD && out->p_offset == p_offset &&
        out->p_filesz == p_filesz) {
      return true;
    }
  }
  return false;
}

// The names passed to the sink point into `strings`, which is released on return, so a sink that
// keeps a name beyond this call must copy it.
TableRead ReadFunctionTable(const ElfFile& file, const SymbolTable& table,
                            ByteBudget* budget, FunctionSymbolSink sink,
                            void* context) {
  namespace rules = elf_symbol_rules;
  ByteWindow symbols;
  ByteWindow strings;
  elf_check::TerminatedStrings terminated;
  const uint64_t strtab = table.strtab.sh_offset;
  if (!file.bytes().Fetch(table.symtab.sh_offset, table.symtab.sh_size, budget,
                          &symbols) ||
      !file.bytes().Fetch(strtab, table.strtab.sh_size, budget, &strings) ||
      !terminated.Find(strings, strtab, table.strtab.sh_size)) {
    return TableRead::kUnusable;
  }
  // The index is handed on as 32 bits, so the walk ends before it could be truncated. The null
  // symbol 0 has no function type and is skipped like other non-functions.
  for (uint64_t i = 0; i < table.count && i <= UINT32_MAX; ++i) {
    Elf64_Sym sym;
    if (!rules::ReadSymbol(
            symbols, rules::SymbolRecord(table.symtab.sh_offset, i), &sym)) {
      return TableRead::kUnusable;  // Checked already: never after a symbol.
    }
    // A name that is no terminated string of the table names nothing: that
    // symbol is skipped, the others are still good.
    if (!IsFunction(sym) || !terminated.Holds(sym.st_name)) continue;
    const auto* name =
        reinterpret_cast<const char*>(strings.At(strtab + sym.st_name));
    const FunctionSymbol symbol = {
        sym.st_value,
        sym.st_size,
        static_cast<unsigned char>(ELF64_ST_BIND(sym.st_info)),
        static_cast<unsigned char>(ELF64_ST_TYPE(sym.st_info)),
        static_cast<uint32_t>(i),
        name,
        std::strlen(name)};
    if (!sink(symbol, context)) return TableRead::kStopped;
  }
  return TableRead::kRead;
}

}  // namespace symbol_files
}  // namespace debugging_internal
}  // namespace zarnet
