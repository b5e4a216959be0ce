// Builds small ELF64 shared-object images in memory for tests and fuzzers:
// the ELF header, program headers, dynamic section, SysV hash table, dynamic
// symbols, strings, version table and version definitions, with every field
// that a reader of mapped images looks at settable, including malformed ones.
//
// The image is laid out "as linked at" a link base L and placed in an
// aligned heap buffer at base B, so a reader relocates by B - L. An image
// offset `o` has link address L + o and run-time address B + o.
//
//   zarnet::elf_testing::ElfImageBuilder builder;
//   builder.SetLinkBase(0x400000);
//   builder.AddVersionDefinition(1, {"libtest.so"});
//   builder.AddVersionDefinition(2, {"TEST_1.0"});
//   builder.AddSymbol({"f", 0x100, 16, STT_FUNC, STB_GLOBAL, 2});
//   zarnet::elf_testing::ElfImage image = builder.Build();
//   ElfMemImage view(image.base());  // "f" at image.At(0x100), "TEST_1.0".
//
// Defaults give a well-formed image: one PT_LOAD over the whole image, one
// PT_DYNAMIC, the seven entries DT_HASH, DT_STRTAB, DT_SYMTAB, DT_STRSZ,
// DT_VERSYM, DT_VERDEF and DT_VERDEFNUM, and symbol 0, the null symbol. Note
// that a defined symbol's st_value must lie above the link base, so a
// symbol at image offset 0 is out of range for a reader.
#ifndef ZARNET_TESTING_ELF_IMAGE_BUILDER_H_
#define ZARNET_TESTING_ELF_IMAGE_BUILDER_H_

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zarnet {
namespace elf_testing {

// "<prefix><number>", a generated symbol or version name. Formatted, not
// concatenated: GCC 12 in C++20 mode warns (-Wrestrict, wrongly) on an
// inlined `"f" + std::to_string(n)`.
inline std::string NumberedName(const char* prefix, unsigned long number) {
  char name[64];
  std::snprintf(name, sizeof(name), "%s%lu", prefix, number);
  return name;
}

// The parts of a laid-out image, for placing program headers and dynamic
// entries at them.
enum class ElfPart {
  kImage,  // The ELF header, i.e. the image's start.
  kDynamic,
  kHash,
  kDynsym,
  kVersym,
  kVerdef,
  kDynstr,
  kVerneed,
};

struct ElfPhdrDesc {
  explicit ElfPhdrDesc(Elf64_Word type, ElfPart where = ElfPart::kImage)
      : p_type(type), at(where) {}

  Elf64_Word p_type;
  // Where p_vaddr points when it is not given: the link address of `at`.
  ElfPart at;
  std::optional<Elf64_Addr> p_vaddr;
  // Defaults to the size from `at` to the image's end.
  std::optional<Elf64_Xword> p_memsz;
  Elf64_Word p_flags = PF_R;
};

struct ElfSymbolDesc {
  ElfSymbolDesc(std::string symbol_name, Elf64_Addr symbol_value,
                Elf64_Xword symbol_size = 0,
                unsigned char symbol_type = STT_FUNC,
                unsigned char symbol_binding = STB_GLOBAL,
                Elf64_Versym version_entry = 1)
      : name(std::move(symbol_name)),
        value(symbol_value),
        size(symbol_size),
        type(symbol_type),
        binding(symbol_binding),
        versym(version_entry) {}

  std::string name;
  // An image offset (st_value = L + value), or st_value itself when
  // `absolute` is set.
  Elf64_Addr value = 0;
  Elf64_Xword size = 0;
  unsigned char type = STT_FUNC;
  unsigned char binding = STB_GLOBAL;
  // The version-table entry, hidden bit (0x8000) included.
  Elf64_Versym versym = 1;
  Elf64_Half st_shndx = 1;
  bool absolute = false;
  // When set, st_value is chosen so that a reader relocating by B - L gives
  // exactly this address (wrapping arithmetic); `value` is then ignored.
  const void* runtime_address = nullptr;
};

struct ElfVerdefDesc {
  ElfVerdefDesc(Elf64_Half index, std::vector<std::string> aux_names)
      : vd_ndx(index), names(std::move(aux_names)) {}

  Elf64_Half vd_ndx;
  // One Elf64_Verdaux per name, laid out directly behind the definition.
  std::vector<std::string> names;
  // Override the counted/derived fields to build malformed chains.
  std::optional<Elf64_Half> vd_cnt;   // Default: names.size().
  std::optional<Elf64_Word> vd_aux;   // Default: sizeof(Elf64_Verdef).
  std::optional<Elf64_Word> vd_next;  // Default: the next record, 0 at the end.
  Elf64_Half vd_flags = 0;
};

// A GNU hash table (DT_GNU_HASH) written in place of the SysV one: one
// bloom word with every bit set, the given buckets, and for each symbol from
// symoffset on the hash of its name, bit 0 set for the symbols in
// `chain_ends`.
struct ElfGnuHashDesc {
  uint32_t symoffset = 1;
  std::vector<uint32_t> buckets;  // The first symbol of each; 0: empty.
  std::set<uint32_t> chain_ends;

  // The hash of a symbol name: h = h * 33 + c from 5381.
  static uint32_t Hash(const std::string& name) {
    uint32_t h = 5381;
    for (const unsigned char c : name) h = h * 33 + c;
    return h;
  }
};

// One file's needed versions (an Elf64_Verneed and its Elf64_Vernaux
// records, laid out behind it), each a name and the index (vna_other) that
// symbols carry.
struct ElfVerneedDesc {
  std::string file;
  std::vector<std::pair<std::string, Elf64_Half>> versions;
};

struct ElfLayout {
  size_t phdrs = 0;
  size_t dynamic = 0;
  size_t hash = 0;
  size_t dynsym = 0;
  size_t versym = 0;
  size_t verdef = 0;
  size_t verneed = 0;  // Where DT_VERNEED points, when there are any.
  size_t dynstr = 0;
  size_t size = 0;  // The whole image.
  Elf64_Xword strsz = 0;
  std::vector<Elf64_Word> symbol_name_offsets;  // Per symbol, 0 included.
  std::vector<size_t> verdef_offsets;           // Per definition, in order.

  size_t OffsetOf(ElfPart part) const {
    switch (part) {
      case ElfPart::kImage:
        return 0;
      case ElfPart::kDynamic:
        return dynamic;
      case ElfPart::kHash:
        return hash;
      case ElfPart::kDynsym:
        return dynsym;
      case ElfPart::kVersym:
        return versym;
      case ElfPart::kVerdef:
        return verdef;
      case ElfPart::kDynstr:
        return dynstr;
      case ElfPart::kVerneed:
        return verneed;
    }
    return 0;
  }
};

// A built image. Its buffer does not move when the object is moved.
class ElfImage {
 public:
  const void* base() const { return bytes_.data(); }
  unsigned char* mutable_bytes() {
    return reinterpret_cast<unsigned char*>(bytes_.data());
  }
  size_t size() const { return layout_.size; }
  Elf64_Addr link_base() const { return link_base_; }
  const ElfLayout& layout() const { return layout_; }
  // The run-time address of an image offset.
  const void* At(size_t offset) const {
    return reinterpret_cast<const unsigned char*>(base()) + offset;
  }

 private:
  friend class ElfImageBuilder;
  struct alignas(16) Chunk {
    unsigned char bytes[16];
  };
  std::vector<Chunk> bytes_;
  ElfLayout layout_;
  Elf64_Addr link_base_ = 0;
};

class ElfImageBuilder {
 public:
  ElfImageBuilder() {
    ElfSymbolDesc null_symbol("", 0, 0, STT_NOTYPE, STB_LOCAL, 0);
    null_symbol.st_shndx = SHN_UNDEF;
    null_symbol.absolute = true;
    symbols_.push_back(null_symbol);
    phdrs_.emplace_back(PT_LOAD, ElfPart::kImage);
    phdrs_.emplace_back(PT_DYNAMIC, ElfPart::kDynamic);
    phdrs_.back().p_flags = PF_R | PF_W;
  }

  // --- ELF header ---
  ElfImageBuilder& SetIdentByte(int index, unsigned char value) {
    ident_overrides_.push_back({index, value});
    return *this;
  }
  // Program header stride; bytes between records are filled with 0xa5.
  ElfImageBuilder& SetPhentsize(Elf64_Half phentsize) {
    phentsize_ = phentsize;
    return *this;
  }
  ElfImageBuilder& SetLinkBase(Elf64_Addr link_base) {
    link_base_ = link_base;
    link_base_from_buffer_.reset();
    return *this;
  }
  // Links the image at its buffer's address plus `delta` (0: linked where it
  // is mapped, so a reader relocates by -delta).
  ElfImageBuilder& SetLinkBaseFromBuffer(int64_t delta) {
    link_base_from_buffer_ = delta;
    return *this;
  }

  // --- Program headers, in order (default: PT_LOAD, PT_DYNAMIC) ---
  ElfImageBuilder& SetProgramHeaders(std::vector<ElfPhdrDesc> phdrs) {
    phdrs_ = std::move(phdrs);
    return *this;
  }

  // --- Dynamic section ---
  ElfImageBuilder& OmitDynamic(Elf64_Sxword tag) {
    omitted_tags_.insert(tag);
    return *this;
  }
  // Stores `d_val` as the value of the standard entry `tag`.
  ElfImageBuilder& OverrideDynamic(Elf64_Sxword tag, Elf64_Xword d_val) {
    overrides_.push_back({tag, d_val});
    return *this;
  }
  // Appends an entry after the standard ones (duplicates, other tags).
  ElfImageBuilder& AddDynamic(Elf64_Sxword tag, Elf64_Xword d_val) {
    extra_dynamic_.push_back({tag, {d_val}});
    return *this;
  }
  // Appends an entry holding the link address of `part` plus `offset`.
  ElfImageBuilder& AddDynamicAddress(Elf64_Sxword tag, ElfPart part,
                                     Elf64_Xword offset = 0) {
    extra_addresses_.push_back({tag, part, offset});
    return *this;
  }
  // Replaces DT_HASH by a DT_GNU_HASH entry (at the same table).
  ElfImageBuilder& UseGnuHashOnly() {
    gnu_hash_only_ = true;
    return *this;
  }
  // Replaces DT_HASH by a searchable DT_GNU_HASH table.
  ElfImageBuilder& SetGnuHash(ElfGnuHashDesc gnu_hash) {
    gnu_hash_only_ = true;
    gnu_hash_ = std::move(gnu_hash);
    return *this;
  }
  // Stores the given standard address entries as run-time addresses, as
  // glibc's loader leaves a writable dynamic section it has rebased.
  ElfImageBuilder& StoreRelocated(std::set<Elf64_Sxword> tags) {
    relocated_tags_ = std::move(tags);
    return *this;
  }
  // The hash table's chain count (default: the number of symbols).
  ElfImageBuilder& SetSymbolCount(Elf64_Word nchain) {
    nchain_ = nchain;
    return *this;
  }

  // --- Symbols (symbol 0, the null symbol, is already there) ---
  // Returns the new symbol's index.
  int AddSymbol(ElfSymbolDesc symbol) {
    symbols_.push_back(std::move(symbol));
    return static_cast<int>(symbols_.size()) - 1;
  }
  ElfSymbolDesc& symbol(int index) { return symbols_[index]; }

  // --- Version definitions, in chain order ---
  // Returns the new definition for further changes (valid until the next
  // definition is added).
  ElfVerdefDesc& AddVersionDefinition(Elf64_Half vd_ndx,
                                      std::vector<std::string> names) {
    verdefs_.emplace_back(vd_ndx, std::move(names));
    return verdefs_.back();
  }
  // --- Needed versions, one file a call; DT_VERNEED and DT_VERNEEDNUM are
  // written once there is one.
  ElfImageBuilder& AddNeededVersions(ElfVerneedDesc needed) {
    verneeds_.push_back(std::move(needed));
    return *this;
  }

  // DT_VERDEFNUM (default: the number of definitions).
  ElfImageBuilder& SetVerdefNum(Elf64_Xword verdefnum) {
    verdefnum_ = verdefnum;
    return *this;
  }
  // DT_STRSZ (default: the string table's size).
  ElfImageBuilder& SetStrsz(Elf64_Xword strsz) {
    strsz_ = strsz;
    return *this;
  }

  ElfImage Build() const {
    ElfImage image;
    ElfLayout& layout = image.layout_;
    const std::string strings = Strings(&layout);
    Lay(DynamicEntries(layout, 0).size(), strings.size(), &layout);
    image.bytes_.resize((layout.size + sizeof(ElfImage::Chunk) - 1) /
                        sizeof(ElfImage::Chunk));
    const uint64_t base = reinterpret_cast<uintptr_t>(image.bytes_.data());
    if (!link_base_from_buffer_) {
      Write(base, strings, &image);
      return image;
    }
    ElfImageBuilder linked_at_buffer(*this);
    linked_at_buffer.SetLinkBase(base + *link_base_from_buffer_);
    linked_at_buffer.Write(base, strings, &image);
    return image;
  }

 private:
  // The string table: "" at offset 0, then symbol names, then version names.
  std::string Strings(ElfLayout* layout) const {
    std::string strings(1, '\0');
    for (const ElfSymbolDesc& symbol : symbols_) {
      layout->symbol_name_offsets.push_back(AddString(&strings, symbol.name));
    }
    for (const ElfVerdefDesc& verdef : verdefs_) {
      for (const std::string& name : verdef.names) AddString(&strings, name);
    }
    for (const ElfVerneedDesc& verneed : verneeds_) {
      AddString(&strings, verneed.file);
      for (const auto& version : verneed.versions) {
        AddString(&strings, version.first);
      }
    }
    return strings;
  }

  void Write(uint64_t base, const std::string& strings, ElfImage* image) const {
    image->link_base_ = link_base_;
    ElfLayout& layout = image->layout_;
    unsigned char* bytes = image->mutable_bytes();
    WriteEhdr(bytes);
    WritePhdrs(layout, bytes);
    const std::vector<Elf64_Dyn> dynamic = DynamicEntries(layout, base);
    std::memcpy(bytes + layout.dynamic, dynamic.data(),
                dynamic.size() * sizeof(Elf64_Dyn));
    WriteHash(layout, bytes);
    WriteSymbols(layout, base, bytes);
    WriteVerdefs(strings, &layout, bytes);
    WriteVerneeds(strings, layout, bytes);
    std::memcpy(bytes + layout.dynstr, strings.data(), strings.size());
  }

  struct IdentOverride {
    int index;
    unsigned char value;
  };
  struct DynOverride {
    Elf64_Sxword tag;
    Elf64_Xword d_val;
  };
  struct DynAddress {
    Elf64_Sxword tag;
    ElfPart part;
    Elf64_Xword offset;
  };

  static size_t AlignUp(size_t value, size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
  }

  static Elf64_Word AddString(std::string* strings, const std::string& s) {
    if (s.empty()) return 0;
    const Elf64_Word offset = static_cast<Elf64_Word>(strings->size());
    strings->append(s);
    strings->push_back('\0');
    return offset;
  }

  size_t VerdefBytes() const {
    size_t size = 0;
    for (const ElfVerdefDesc& verdef : verdefs_) {
      size +=
          sizeof(Elf64_Verdef) + verdef.names.size() * sizeof(Elf64_Verdaux);
    }
    return size;
  }

  size_t HashBytes() const {
    const size_t nsyms = symbols_.size();
    if (!gnu_hash_) {
      // nbucket, nchain, one bucket, one chain entry per symbol.
      return (3 + nsyms) * sizeof(Elf64_Word);
    }
    const size_t chains =
        nsyms > gnu_hash_->symoffset ? nsyms - gnu_hash_->symoffset : 0;
    return (4 + 2 + gnu_hash_->buckets.size() + chains) * sizeof(Elf64_Word);
  }

  size_t VerneedBytes() const {
    size_t size = 0;
    for (const ElfVerneedDesc& verneed : verneeds_) {
      size += sizeof(Elf64_Verneed) +
              verneed.versions.size() * sizeof(Elf64_Vernaux);
    }
    return size;
  }

  size_t PhdrBytes() const {
    if (phdrs_.empty()) return 0;
    return (phdrs_.size() - 1) * phentsize_ +
           std::max<size_t>(phentsize_, sizeof(Elf64_Phdr));
  }

  void Lay(size_t dynamic_entries, size_t strings_size,
           ElfLayout* layout) const {
    const size_t nsyms = symbols_.size();
    layout->phdrs = sizeof(Elf64_Ehdr);
    size_t at = AlignUp(layout->phdrs + PhdrBytes(), 16);
    layout->dynamic = at;
    at = AlignUp(at + dynamic_entries * sizeof(Elf64_Dyn), 16);
    layout->hash = at;
    at = AlignUp(at + HashBytes(), 16);
    layout->dynsym = at;
    at = AlignUp(at + nsyms * sizeof(Elf64_Sym), 16);
    layout->versym = at;
    at = AlignUp(at + nsyms * sizeof(Elf64_Versym), 16);
    layout->verdef = at;
    at = AlignUp(at + VerdefBytes(), 16);
    layout->verneed = at;
    at = AlignUp(at + VerneedBytes(), 16);
    layout->dynstr = at;
    layout->strsz = strsz_.value_or(strings_size);
    layout->size = AlignUp(at + strings_size, 16);
  }

  Elf64_Addr LinkAddress(const ElfLayout& layout, ElfPart part) const {
    return link_base_ + layout.OffsetOf(part);
  }

  // The dynamic entries; with base 0 only their number is meaningful.
  std::vector<Elf64_Dyn> DynamicEntries(const ElfLayout& layout,
                                        uint64_t base) const {
    const Elf64_Xword verdefnum = verdefnum_.value_or(verdefs_.size());
    const std::vector<DynOverride> standard = {
        {gnu_hash_only_ ? DT_GNU_HASH : DT_HASH,
         LinkAddress(layout, ElfPart::kHash)},
        {DT_STRTAB, LinkAddress(layout, ElfPart::kDynstr)},
        {DT_SYMTAB, LinkAddress(layout, ElfPart::kDynsym)},
        {DT_STRSZ, layout.strsz},
        {DT_VERSYM, LinkAddress(layout, ElfPart::kVersym)},
        {DT_VERDEF, LinkAddress(layout, ElfPart::kVerdef)},
        {DT_VERDEFNUM, verdefnum},
    };
    std::vector<Elf64_Dyn> entries;
    for (const DynOverride& entry : standard) {
      if (omitted_tags_.count(entry.tag) != 0) continue;
      Elf64_Xword d_val = entry.d_val;
      if (relocated_tags_.count(entry.tag) != 0) d_val += base - link_base_;
      for (const DynOverride& o : overrides_) {
        if (o.tag == entry.tag) d_val = o.d_val;
      }
      entries.push_back({entry.tag, {d_val}});
    }
    if (!verneeds_.empty()) {
      entries.push_back({DT_VERNEED, {LinkAddress(layout, ElfPart::kVerneed)}});
      entries.push_back({DT_VERNEEDNUM, {verneeds_.size()}});
    }
    for (const DynAddress& a : extra_addresses_) {
      entries.push_back({a.tag, {LinkAddress(layout, a.part) + a.offset}});
    }
    entries.insert(entries.end(), extra_dynamic_.begin(), extra_dynamic_.end());
    entries.push_back({DT_NULL, {0}});
    return entries;
  }

  void WriteEhdr(unsigned char* bytes) const {
    Elf64_Ehdr ehdr = {};
    std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
    ehdr.e_ident[EI_CLASS] = ELFCLASS64;
    ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
    ehdr.e_ident[EI_VERSION] = EV_CURRENT;
    for (const IdentOverride& o : ident_overrides_) {
      ehdr.e_ident[o.index] = o.value;
    }
    ehdr.e_type = ET_DYN;
    ehdr.e_machine = EM_X86_64;
    ehdr.e_version = EV_CURRENT;
    ehdr.e_phoff = sizeof(Elf64_Ehdr);
    ehdr.e_ehsize = sizeof(Elf64_Ehdr);
    ehdr.e_phentsize = phentsize_;
    ehdr.e_phnum = static_cast<Elf64_Half>(phdrs_.size());
    std::memcpy(bytes, &ehdr, sizeof(ehdr));
  }

  void WritePhdrs(const ElfLayout& layout, unsigned char* bytes) const {
    unsigned char* at = bytes + layout.phdrs;
    std::memset(at, 0xa5, PhdrBytes());
    for (const ElfPhdrDesc& desc : phdrs_) {
      Elf64_Phdr phdr = {};
      phdr.p_type = desc.p_type;
      phdr.p_flags = desc.p_flags;
      phdr.p_offset = layout.OffsetOf(desc.at);
      phdr.p_vaddr = desc.p_vaddr.value_or(LinkAddress(layout, desc.at));
      phdr.p_paddr = phdr.p_vaddr;
      phdr.p_memsz =
          desc.p_memsz.value_or(layout.size - layout.OffsetOf(desc.at));
      phdr.p_filesz = phdr.p_memsz;
      phdr.p_align = 16;
      // With a stride shorter than a record, the next record overwrites it.
      std::memcpy(at, &phdr, sizeof(phdr));
      at += phentsize_;
    }
  }

  void WriteHash(const ElfLayout& layout, unsigned char* bytes) const {
    if (gnu_hash_) {
      WriteGnuHash(layout, bytes);
      return;
    }
    const Elf64_Word header[2] = {
        1, nchain_.value_or(static_cast<Elf64_Word>(symbols_.size()))};
    // One bucket and all-zero chains: readers here only count symbols.
    std::memcpy(bytes + layout.hash, header, sizeof(header));
  }

  void WriteGnuHash(const ElfLayout& layout, unsigned char* bytes) const {
    std::vector<Elf64_Word> words = {
        static_cast<Elf64_Word>(gnu_hash_->buckets.size()),
        gnu_hash_->symoffset,
        1,
        6,
        ~Elf64_Word{0},
        ~Elf64_Word{0}};
    words.insert(words.end(), gnu_hash_->buckets.begin(),
                 gnu_hash_->buckets.end());
    for (size_t i = gnu_hash_->symoffset; i < symbols_.size(); ++i) {
      const Elf64_Word hash = ElfGnuHashDesc::Hash(symbols_[i].name);
      const bool end = gnu_hash_->chain_ends.count(i) != 0;
      words.push_back((hash & ~Elf64_Word{1}) | (end ? 1 : 0));
    }
    std::memcpy(bytes + layout.hash, words.data(),
                words.size() * sizeof(Elf64_Word));
  }

  Elf64_Addr SymbolValue(const ElfSymbolDesc& desc, uint64_t base) const {
    if (desc.runtime_address != nullptr) {
      return reinterpret_cast<uintptr_t>(desc.runtime_address) - base +
             link_base_;
    }
    return desc.absolute ? desc.value : link_base_ + desc.value;
  }

  void WriteSymbols(const ElfLayout& layout, uint64_t base,
                    unsigned char* bytes) const {
    for (size_t i = 0; i < symbols_.size(); ++i) {
      const ElfSymbolDesc& desc = symbols_[i];
      Elf64_Sym sym = {};
      sym.st_name = layout.symbol_name_offsets[i];
      sym.st_info = static_cast<unsigned char>(
          ELF64_ST_INFO(static_cast<unsigned>(desc.binding),
                        static_cast<unsigned>(desc.type)));
      sym.st_shndx = desc.st_shndx;
      sym.st_value = SymbolValue(desc, base);
      sym.st_size = desc.size;
      std::memcpy(bytes + layout.dynsym + i * sizeof(sym), &sym, sizeof(sym));
      std::memcpy(bytes + layout.versym + i * sizeof(Elf64_Versym),
                  &desc.versym, sizeof(Elf64_Versym));
    }
  }

  void WriteVerdefs(const std::string& strings, ElfLayout* layout,
                    unsigned char* bytes) const {
    size_t at = layout->verdef;
    for (size_t i = 0; i < verdefs_.size(); ++i) {
      const ElfVerdefDesc& desc = verdefs_[i];
      const size_t record =
          sizeof(Elf64_Verdef) + desc.names.size() * sizeof(Elf64_Verdaux);
      const bool last = i + 1 == verdefs_.size();
      Elf64_Verdef verdef = {};
      verdef.vd_version = VER_DEF_CURRENT;
      verdef.vd_flags = desc.vd_flags;
      verdef.vd_ndx = desc.vd_ndx;
      verdef.vd_cnt =
          desc.vd_cnt.value_or(static_cast<Elf64_Half>(desc.names.size()));
      verdef.vd_aux = desc.vd_aux.value_or(sizeof(Elf64_Verdef));
      verdef.vd_next =
          desc.vd_next.value_or(last ? 0 : static_cast<Elf64_Word>(record));
      layout->verdef_offsets.push_back(at);
      std::memcpy(bytes + at, &verdef, sizeof(verdef));
      for (size_t n = 0; n < desc.names.size(); ++n) {
        Elf64_Verdaux aux = {};
        aux.vda_name = FindString(strings, desc.names[n]);
        aux.vda_next = n + 1 == desc.names.size() ? 0 : sizeof(Elf64_Verdaux);
        std::memcpy(bytes + at + sizeof(verdef) + n * sizeof(aux), &aux,
                    sizeof(aux));
      }
      at += record;
    }
  }

  void WriteVerneeds(const std::string& strings, const ElfLayout& layout,
                     unsigned char* bytes) const {
    if (verneeds_.empty()) return;
    // Thousands of names: each found once in the table, not searched for.
    std::map<std::string, Elf64_Word> offsets;
    for (size_t start = 1; start < strings.size();) {
      const size_t end = strings.find('\0', start);
      offsets.emplace(strings.substr(start, end - start),
                      static_cast<Elf64_Word>(start));
      start = end + 1;
    }
    size_t at = layout.verneed;
    for (size_t i = 0; i < verneeds_.size(); ++i) {
      const ElfVerneedDesc& desc = verneeds_[i];
      const size_t record =
          sizeof(Elf64_Verneed) + desc.versions.size() * sizeof(Elf64_Vernaux);
      Elf64_Verneed verneed = {};
      verneed.vn_version = VER_NEED_CURRENT;
      verneed.vn_cnt = static_cast<Elf64_Half>(desc.versions.size());
      verneed.vn_file = offsets.at(desc.file);
      verneed.vn_aux = sizeof(Elf64_Verneed);
      verneed.vn_next =
          i + 1 == verneeds_.size() ? 0 : static_cast<Elf64_Word>(record);
      std::memcpy(bytes + at, &verneed, sizeof(verneed));
      for (size_t n = 0; n < desc.versions.size(); ++n) {
        Elf64_Vernaux aux = {};
        aux.vna_name = offsets.at(desc.versions[n].first);
        aux.vna_other = desc.versions[n].second;
        aux.vna_next =
            n + 1 == desc.versions.size() ? 0 : sizeof(Elf64_Vernaux);
        std::memcpy(bytes + at + sizeof(verneed) + n * sizeof(aux), &aux,
                    sizeof(aux));
      }
      at += record;
    }
  }

  // The offset of a whole string of the table (one exists for each name).
  static Elf64_Word FindString(const std::string& strings,
                               const std::string& s) {
    if (s.empty()) return 0;
    const std::string needle = '\0' + s + '\0';
    return static_cast<Elf64_Word>(strings.find(needle) + 1);
  }

  std::vector<IdentOverride> ident_overrides_;
  Elf64_Half phentsize_ = sizeof(Elf64_Phdr);
  Elf64_Addr link_base_ = 0;
  std::optional<int64_t> link_base_from_buffer_;
  std::vector<ElfPhdrDesc> phdrs_;
  std::set<Elf64_Sxword> omitted_tags_;
  std::vector<DynOverride> overrides_;
  std::vector<Elf64_Dyn> extra_dynamic_;
  std::vector<DynAddress> extra_addresses_;
  bool gnu_hash_only_ = false;
  std::optional<ElfGnuHashDesc> gnu_hash_;
  std::set<Elf64_Sxword> relocated_tags_;
  std::optional<Elf64_Word> nchain_;
  std::optional<Elf64_Xword> verdefnum_;
  std::optional<Elf64_Xword> strsz_;
  std::vector<ElfSymbolDesc> symbols_;
  std::vector<ElfVerdefDesc> verdefs_;
  std::vector<ElfVerneedDesc> verneeds_;
};

}  // namespace elf_testing
}  // namespace zarnet

#endif  // ZARNET_TESTING_ELF_IMAGE_BUILDER_H_
