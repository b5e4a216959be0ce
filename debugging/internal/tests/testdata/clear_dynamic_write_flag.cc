// Post-link step for the image tests: copies an ELF64 shared object and
// clears PF_W in the copy's PT_DYNAMIC program header, so that the dynamic
// loader leaves that dynamic section as linked.
//
//   clear_dynamic_write_flag <input.so> <output.so>
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

bool ClearDynamicWriteFlag(std::vector<char>* file) {
  Elf64_Ehdr ehdr;
  if (file->size() < sizeof(ehdr)) return false;
  std::memcpy(&ehdr, file->data(), sizeof(ehdr));
  if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 ||
      ehdr.e_ident[EI_CLASS] != ELFCLASS64) {
    return false;
  }
  bool found = false;
  for (int i = 0; i < ehdr.e_phnum; ++i) {
    const size_t at = ehdr.e_phoff + static_cast<size_t>(i) * ehdr.e_phentsize;
    if (at + sizeof(Elf64_Phdr) > file->size()) return false;
    Elf64_Phdr phdr;
    std::memcpy(&phdr, file->data() + at, sizeof(phdr));
    if (phdr.p_type != PT_DYNAMIC) continue;
    phdr.p_flags &= ~static_cast<Elf64_Word>(PF_W);
    std::memcpy(file->data() + at, &phdr, sizeof(phdr));
    found = true;
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <input.so> <output.so>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  if (!ClearDynamicWriteFlag(&file)) {
    std::fprintf(stderr, "%s: no ELF64 PT_DYNAMIC header\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  return out.good() ? 0 : 1;
}
