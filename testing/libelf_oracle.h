// libelf as the independent reader that tests compare ElfMemImage with: the
// few look-ups over section headers that those comparisons need.
#ifndef ZARNET_TESTING_LIBELF_ORACLE_H_
#define ZARNET_TESTING_LIBELF_ORACLE_H_

#include <elf.h>
#include <gelf.h>
#include <libelf.h>

#include <map>
#include <string>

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

}  // namespace elf_testing
}  // namespace zarnet

#endif  // ZARNET_TESTING_LIBELF_ORACLE_H_
