// libelf as the independent reader that tests compare the views with: the
// few look-ups over section headers that those comparisons need, and the
// dynamic symbols with their version names.
#ifndef ZARNET_TESTING_LIBELF_ORACLE_H_
#define ZARNET_TESTING_LIBELF_ORACLE_H_

#include <elf.h>
#include <gelf.h>
#include <libelf.h>

#include <map>
#include <string>
#include <vector>

namespace zarnet {
namespace elf_testing {

// The first section of `type`, with its header in `*shdr`; null without one.
inline Elf_Scn* FindSection(Elf* elf, Elf64_Word type, GElf_Shdr* shdr) {
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr;
       scn = elf_nextscn(elf, scn)) {
    if (gelf_getshdr(scn, shdr) != nullptr && shdr->sh_type == type) {
      return scn;
    }
  }
  return nullptr;
}

// Version index -> name of its first auxiliary entry, from SHT_GNU_verdef.
inline std::map<int, std::string> ReadVersionNames(Elf* elf) {
  std::map<int, std::string> names;
  GElf_Shdr shdr;
  Elf_Scn* scn = FindSection(elf, SHT_GNU_verdef, &shdr);
  if (scn == nullptr) return names;
  Elf_Data* data = elf_getdata(scn, nullptr);
  for (int offset = 0;;) {
    GElf_Verdef verdef;
    GElf_Verdaux aux;
    if (gelf_getverdef(data, offset, &verdef) == nullptr ||
        gelf_getverdaux(data, offset + verdef.vd_aux, &aux) == nullptr) {
      break;
    }
    names[verdef.vd_ndx] = elf_strptr(elf, shdr.sh_link, aux.vda_name);
    if (verdef.vd_next == 0) break;
    offset += verdef.vd_next;
  }
  return names;
}

// Version index -> name of each needed version (vna_other -> vna_name),
// from SHT_GNU_verneed.
inline std::map<int, std::string> ReadNeededVersionNames(Elf* elf) {
  std::map<int, std::string> names;
  GElf_Shdr shdr;
  Elf_Scn* scn = FindSection(elf, SHT_GNU_verneed, &shdr);
  if (scn == nullptr) return names;
  Elf_Data* data = elf_getdata(scn, nullptr);
  for (int offset = 0;;) {
    GElf_Verneed need;
    if (gelf_getverneed(data, offset, &need) == nullptr) break;
    for (int aux_offset = offset + static_cast<int>(need.vn_aux);;) {
      GElf_Vernaux aux;
      if (gelf_getvernaux(data, aux_offset, &aux) == nullptr) break;
      names[aux.vna_other] = elf_strptr(elf, shdr.sh_link, aux.vna_name);
      if (aux.vna_next == 0) break;
      aux_offset += static_cast<int>(aux.vna_next);
    }
    if (need.vn_next == 0) break;
    offset += static_cast<int>(need.vn_next);
  }
  return names;
}

// p_vaddr of the first PT_LOAD header, the image's link base; 0 without one.
inline Elf64_Addr FirstLoadAddress(Elf* elf) {
  size_t phnum = 0;
  elf_getphdrnum(elf, &phnum);
  for (size_t i = 0; i < phnum; ++i) {
    GElf_Phdr phdr;
    if (gelf_getphdr(elf, static_cast<int>(i), &phdr) != nullptr &&
        phdr.p_type == PT_LOAD) {
      return phdr.p_vaddr;
    }
  }
  return 0;
}

// One dynamic symbol as libelf reads it: its record, its name, and the name
// of the definition that its version entry names ("" for an undefined
// symbol, or an index that no definition carries).
struct LibelfSymbol {
  GElf_Sym sym;
  std::string name;
  std::string version;
};

// SHT_DYNSYM with SHT_GNU_versym, in table order; empty without either.
inline std::vector<LibelfSymbol> ReadDynamicSymbols(Elf* elf) {
  std::vector<LibelfSymbol> symbols;
  GElf_Shdr dynsym_shdr;
  GElf_Shdr versym_shdr;
  Elf_Scn* dynsym = FindSection(elf, SHT_DYNSYM, &dynsym_shdr);
  Elf_Scn* versym = FindSection(elf, SHT_GNU_versym, &versym_shdr);
  if (dynsym == nullptr || versym == nullptr) return symbols;
  Elf_Data* sym_data = elf_getdata(dynsym, nullptr);
  Elf_Data* ver_data = elf_getdata(versym, nullptr);
  const std::map<int, std::string> versions = ReadVersionNames(elf);
  const size_t count = dynsym_shdr.sh_size / dynsym_shdr.sh_entsize;
  for (size_t i = 0; i < count; ++i) {
    LibelfSymbol symbol{};
    GElf_Versym version_entry = 0;
    gelf_getsym(sym_data, static_cast<int>(i), &symbol.sym);
    gelf_getversym(ver_data, static_cast<int>(i), &version_entry);
    symbol.name = elf_strptr(elf, dynsym_shdr.sh_link, symbol.sym.st_name);
    // The low 15 bits index the definition; the top bit marks it hidden.
    const auto found = versions.find(version_entry & 0x7fff);
    if (symbol.sym.st_shndx != SHN_UNDEF && found != versions.end()) {
      symbol.version = found->second;
    }
    symbols.push_back(symbol);
  }
  return symbols;
}

}  // namespace elf_testing
}  // namespace zarnet

#endif  // ZARNET_TESTING_LIBELF_ORACLE_H_
