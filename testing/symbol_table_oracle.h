// libelf as the independent reader of a file's full symbol table (.symtab):
// the defined function symbols (STT_FUNC, STT_GNU_IFUNC) that the
// symbol-file reader must pass on, as libelf lists them.
#ifndef ZARNET_TESTING_SYMBOL_TABLE_ORACLE_H_
#define ZARNET_TESTING_SYMBOL_TABLE_ORACLE_H_

#include <elf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "testing/libelf_oracle.h"

namespace zarnet {
namespace elf_testing {

struct FunctionRecord {
  std::string name;
  uint64_t address;
  uint64_t size;
  int binding;
  int type;
  uint32_t order;

  auto Key() const {
    return std::tie(name, address, size, binding, type, order);
  }
  bool operator==(const FunctionRecord& other) const {
    return Key() == other.Key();
  }
  bool operator<(const FunctionRecord& other) const {
    return Key() < other.Key();
  }
};

inline std::ostream& operator<<(std::ostream& os, const FunctionRecord& r) {
  return os << r.name << "@0x" << std::hex << r.address << std::dec << "+"
            << r.size << " bind " << r.binding << " type " << r.type << " #"
            << r.order;
}

// The defined function symbols of the file's SHT_SYMTAB, in table order;
// empty when it has none or libelf cannot read it.
inline std::vector<FunctionRecord> ReadFunctionRecords(
    const std::string& path) {
  std::vector<FunctionRecord> records;
  elf_version(EV_CURRENT);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return records;
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  GElf_Shdr shdr;
  Elf_Scn* scn = elf == nullptr ? nullptr : FindSection(elf, SHT_SYMTAB, &shdr);
  if (scn != nullptr) {
    Elf_Data* data = elf_getdata(scn, nullptr);
    const size_t count = shdr.sh_size / shdr.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
      const int type = GELF_ST_TYPE(sym.st_info);
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) ||
          sym.st_shndx == SHN_UNDEF) {
        continue;
      }
      const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
      records.push_back({name == nullptr ? "" : name, sym.st_value, sym.st_size,
                         GELF_ST_BIND(sym.st_info), type,
                         static_cast<uint32_t>(i)});
    }
  }
  if (elf != nullptr) elf_end(elf);
  close(fd);
  return records;
}

}  // namespace elf_testing
}  // namespace zarnet

#endif  // ZARNET_TESTING_SYMBOL_TABLE_ORACLE_H_
