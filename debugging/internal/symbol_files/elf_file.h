// What the symbol-file reader takes from an ELF file: its section headers
// and their names, its build-id note, its .gnu_debuglink, its loadable
// segments, and the function symbols of its .symtab. Every byte comes
// through FileBytes and is read through ByteWindow by the reading rules of
// elf/; a header, table or string that does not fit makes that part
// missing, never a fault. Internal to the library: not installed.
#ifndef ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_ELF_FILE_H_
#define ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_ELF_FILE_H_

#include <elf.h>

#include <cstddef>
#include <cstdint>

#include "debugging/internal/elf/elf_check_common.h"
#include "debugging/internal/symbol_files/file_bytes.h"
#include "debugging/internal/symbol_files/function_symbols.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_files {

// A .symtab and its string table, their headers checked: records of
// sizeof(Elf64_Sym), a whole number of them, a string table that sh_link
// names, both inside the file.
struct SymbolTable {
  Elf64_Shdr symtab;
  Elf64_Shdr strtab;
  uint64_t count;  // Records, the null symbol 0 included.
};

// What .gnu_debuglink says: the debug file's name (no directory) and the
// CRC-32 of its bytes.
struct Debuglink {
  static constexpr size_t kMaxName = 256;
  char name[kMaxName];
  uint32_t crc;
};

// How a read of a symbol table ended.
enum class TableRead {
  kUnusable,  // Its bytes could not be read (nothing was passed on).
  kStopped,   // The sink returned false.
  kRead,
};

class ElfFile {
 public:
  ElfFile() = default;
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  // Reads the ELF header and the section headers, and the section names
  // where the file has them; false when `bytes` are no 64-bit
  // little-endian ELF file with section headers that fit it and `budget`.
  bool Open(const FileBytes* bytes, ByteBudget* budget);

  const FileBytes& bytes() const { return *bytes_; }
  uint64_t num_sections() const { return num_sections_; }
  bool Section(uint64_t index, Elf64_Shdr* out) const;

  // The first section of that name that has bytes in the file.
  bool FindNamed(const char* name, Elf64_Shdr* out) const;
  // The first SHT_SYMTAB, when its headers pass the checks of SymbolTable.
  bool FindSymbolTable(SymbolTable* out) const;
  // Some SHT_NOTE section holds an NT_GNU_BUILD_ID note of exactly these
  // bytes.
  bool HasBuildId(const unsigned char* id, int size, ByteBudget* budget) const;
  bool FindDebuglink(ByteBudget* budget, Debuglink* out) const;
  // The PT_LOAD of exactly this p_offset and p_filesz.
  bool FindLoadSegment(uint64_t p_offset, uint64_t p_filesz, ByteBudget* budget,
                       Elf64_Phdr* out) const;

 private:
  bool ReadSectionCount(uint64_t e_shoff, Elf64_Half e_shnum,
                        ByteBudget* budget);
  void ReadSectionNames(Elf64_Half e_shstrndx, ByteBudget* budget);
  bool NotesHoldBuildId(const Elf64_Shdr& notes, const unsigned char* id,
                        int size, ByteBudget* budget) const;

  const FileBytes* bytes_ = nullptr;
  ByteWindow header_;    // The ELF header.
  ByteWindow sections_;  // The section headers.
  uint64_t num_sections_ = 0;
  ByteWindow names_;  // The section-name string table, when usable.
  elf_check::TerminatedStrings terminated_names_;
};

// Passes the defined STT_FUNC and STT_GNU_IFUNC symbols of `table` to
// `sink`, in table order, once both tables are read whole.
TableRead ReadFunctionTable(const ElfFile& file, const SymbolTable& table,
                            ByteBudget* budget, FunctionSymbolSink sink,
                            void* context);

}  // namespace symbol_files
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_SYMBOL_FILES_ELF_FILE_H_
