#include "tools/vdsoinfo/function_names.h"

#include <elf.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "debugging/internal/elf/elf_notes.h"
#include "debugging/internal/symbol_files/function_symbols.h"
#include "debugging/internal/symbol_index/demangle.h"
#include "debugging/internal/symbol_index/dynamic_source.h"
#include "debugging/internal/symbol_index/symbol_arena.h"
#include "debugging/internal/symbol_index/symbol_index.h"

namespace zarnet {
namespace vdsoinfo {
namespace {

using debugging_internal::DynamicSymbols;
using debugging_internal::SymbolSource;
using debugging_internal::symbol_files::LoadedBuild;
using debugging_internal::symbol_files::LoadedSegment;
using debugging_internal::symbol_files::ReadFunctionSymbols;
using debugging_internal::symbol_files::SourceOptions;
using debugging_internal::symbol_index::Demangler;
using debugging_internal::symbol_index::IndexBuilder;
using debugging_internal::symbol_index::IndexHit;
using debugging_internal::symbol_index::IndexLookup;
using debugging_internal::symbol_index::IndexRef;
using debugging_internal::symbol_index::kMaxNameBytes;
using debugging_internal::symbol_index::LookupIndex;
using debugging_internal::symbol_index::ReadDynamicFunctions;
using debugging_internal::symbol_index::SymbolArena;

uint64_t AddressOf(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The laid-out bytes of [vaddr, vaddr + size), or null unless they lie in
// one of the ranges that hold the file's bytes.
const unsigned char* MappedBytes(const ElfFile& file, uint64_t vaddr,
                                 uint64_t size) {
  if (vaddr < file.link_base()) return nullptr;
  const uint64_t start = AddressOf(file.base()) + (vaddr - file.link_base());
  for (const auto& range : file.readable()) {
    const uint64_t range_start = AddressOf(range.start);
    if (start >= range_start && start - range_start <= range.size &&
        size <= range.size - (start - range_start)) {
      return file.base() + (vaddr - file.link_base());
    }
  }
  return nullptr;
}

// The NT_GNU_BUILD_ID note of a PT_NOTE segment, as the file has it laid
// out; false when it holds none.
bool FindBuildIdIn(const ElfFile& file, const Elf64_Phdr& notes,
                   std::vector<unsigned char>* build_id) {
  const unsigned char* bytes = MappedBytes(file, notes.p_vaddr, notes.p_filesz);
  debugging_internal::elf_notes::NotePart desc;
  if (bytes == nullptr || !debugging_internal::elf_notes::FindGnuBuildId(
                              bytes, notes.p_filesz, notes.p_align, &desc)) {
    return false;
  }
  build_id->assign(bytes + desc.offset, bytes + desc.offset + desc.size);
  return true;
}

std::vector<unsigned char> FindBuildId(const ElfFile& file) {
  std::vector<unsigned char> build_id;
  for (const Elf64_Phdr& notes : file.notes()) {
    if (FindBuildIdIn(file, notes, &build_id)) break;
  }
  return build_id;
}

// The segments where the tool laid them out. Without a build-id the reader
// compares the first bytes of each read-only one with the file through
// process_vm_readv, which the snapshot does not serve until a page has
// been read once: so those pages are read here first.
std::vector<LoadedSegment> LaidOutSegments(const ElfFile& file) {
  constexpr uint64_t kComparedBytes = 4096;
  std::vector<LoadedSegment> segments;
  for (const Elf64_Phdr& load : file.loads()) {
    const uint64_t address =
        AddressOf(file.base()) + (load.p_vaddr - file.link_base());
    segments.push_back({address, load.p_offset, load.p_filesz});
    const uint64_t compared =
        load.p_filesz < kComparedBytes ? load.p_filesz : kComparedBytes;
    if ((load.p_flags & PF_W) != 0 || compared == 0) continue;
    const auto* first = reinterpret_cast<const volatile unsigned char*>(
        MappedBytes(file, load.p_vaddr, compared));
    if (first != nullptr) {
      static_cast<void>(first[0]);
      static_cast<void>(first[compared - 1]);
    }
  }
  return segments;
}

// The path as the loader would have it: debug files are found beside the
// object and under the debug root by its directory.
std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) != nullptr ? resolved : path;
}

// The index of the fullest source that the reader finds, in `arena`.
SymbolSource IndexFiles(const LoadedBuild& build, const SourceOptions& options,
                        const Demangler& demangler, SymbolArena* arena,
                        IndexRef* ref) {
  IndexBuilder builder;
  const SymbolSource source =
      ReadFunctionSymbols(build, options, &IndexBuilder::Sink, &builder);
  if (source == SymbolSource::kNone || !builder.Write(arena, demangler, ref)) {
    return SymbolSource::kNone;
  }
  return source;
}

// A table without functions (a program's imports only) was still searched:
// it leaves `ref` empty.
SymbolSource IndexDynamic(const DynamicSymbols& dynamic,
                          const Demangler& demangler, SymbolArena* arena,
                          IndexRef* ref) {
  IndexBuilder builder;
  if (!ReadDynamicFunctions(dynamic, &IndexBuilder::Sink, &builder) ||
      (builder.num_symbols() != 0 && !builder.Write(arena, demangler, ref))) {
    return SymbolSource::kNone;
  }
  return SymbolSource::kDynamicTable;
}

}  // namespace

FunctionFacts NameFunction(const char* path, const ElfFile& file,
                           const DynamicSymbols* dynamic, uint64_t link_address,
                           const FunctionOptions& options) {
  FunctionFacts facts;
  facts.link_address = link_address;
  const std::string real_path = RealPath(path);
  const std::vector<unsigned char> build_id = FindBuildId(file);
  const std::vector<LoadedSegment> segments = LaidOutSegments(file);
  const LoadedBuild build = {real_path.c_str(),
                             build_id.empty() ? nullptr : build_id.data(),
                             static_cast<int>(build_id.size()), segments.data(),
                             static_cast<int>(segments.size())};
  SourceOptions source_options;
  source_options.debug_root = options.debug_root;
  source_options.minidebuginfo =
      debugging_internal::symbol_files::MiniDebugInfoSupported();
  source_options.max_bytes = options.max_memory;
  // Address space, committed as the index is written; like the library's,
  // the arena stays mapped for the process's life.
  SymbolArena* arena = SymbolArena::Create(options.max_memory);
  if (arena == nullptr) return facts;
  const Demangler demangler(true);
  IndexRef ref{};
  facts.source = IndexFiles(build, source_options, demangler, arena, &ref);
  if (facts.source == SymbolSource::kNone && dynamic != nullptr) {
    facts.source = IndexDynamic(*dynamic, demangler, arena, &ref);
  }
  if (facts.source == SymbolSource::kNone) return facts;
  IndexHit hit{};
  char name[kMaxNameBytes + 1];
  char demangled[kMaxNameBytes + 1];
  facts.found = ref.bytes != 0 &&
                LookupIndex(*arena, ref, link_address, &hit, name, demangled,
                            sizeof(name)) == IndexLookup::kFound;
  if (facts.found) {
    facts.start = hit.start;
    facts.size = hit.size;
    facts.name = name;
    facts.demangled = demangled;
  }
  return facts;
}

const char* SourceText(SymbolSource source) {
  switch (source) {
    case SymbolSource::kDynamicTable:
      return "the dynamic symbols";
    case SymbolSource::kSymbolTable:
      return "the file's .symtab";
    case SymbolSource::kDebugFile:
      return "the debug file";
    case SymbolSource::kMiniDebugInfo:
      return "MiniDebugInfo";
    case SymbolSource::kNone:
      break;
  }
  return "no symbol table";
}

}  // namespace vdsoinfo
}  // namespace zarnet
