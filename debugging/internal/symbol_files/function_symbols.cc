#include "debugging/internal/symbol_files/function_symbols.h"

#include <elf.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "debugging/internal/elf/elf_check_common.h"
#include "debugging/internal/symbol_files/elf_file.h"
#include "debugging/internal/symbol_files/file_bytes.h"
#if ZARNET_MINIDEBUGINFO
#include "debugging/internal/symbol_files/mini_debug_info.h"
#endif

namespace zarnet {
namespace debugging_internal {
namespace symbol_files {
namespace {

// Of each segment, the first page is compared with what is mapped.
constexpr uint64_t kComparedBytes = 4096;
constexpr size_t kMaxPath = 4096;

struct Path {
  char text[kMaxPath] = {};
};

// `*out` = the pieces one after another; false when it would not fit.
bool JoinPath(Path* out, const char* a, const char* b, const char* c = "",
              const char* d = "", const char* e = "") {
  const int length =
      std::snprintf(out->text, sizeof(out->text), "%s%s%s%s%s", a, b, c, d, e);
  return length >= 0 && static_cast<size_t>(length) < sizeof(out->text);
}

// The build-id's first byte names the directory, the others the file.
bool BuildIdPath(const LoadedBuild& build, const char* debug_root, Path* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr size_t kMaxBuildId = 256;
  char hex[2 * kMaxBuildId + 1];
  if (build.build_id_size < 2 ||
      static_cast<size_t>(build.build_id_size) > kMaxBuildId) {
    return false;
  }
  const auto size = static_cast<size_t>(build.build_id_size);
  for (size_t i = 0; i < size; ++i) {
    hex[2 * i] = kHex[build.build_id[i] >> 4];
    hex[2 * i + 1] = kHex[build.build_id[i] & 0xf];
  }
  hex[2 * size] = '\0';
  const char first[] = {hex[0], hex[1], '/', '\0'};
  return JoinPath(out, debug_root, "/.build-id/", first, hex + 2, ".debug");
}

// The object's directory, without its last slash ("." without one); false
// when it is too long for a path.
bool Directory(const char* path, Path* out) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::memcpy(out->text, ".", 2);
    return true;
  }
  const auto length = static_cast<size_t>(slash - path);
  if (length >= sizeof(out->text)) return false;
  std::memcpy(out->text, path, length);
  out->text[length] = '\0';
  return true;
}

// One file that may serve: its bytes, its headers, its symbol table.
struct SourceFile {
  FileBytes bytes;
  ElfFile elf;
  SymbolTable table{};
  bool has_table = false;

  bool Open(const char* path, ByteBudget* budget) {
    has_table = false;
    return bytes.Open(path) && elf.Open(&bytes, budget);
  }
  void FindTable() { has_table = elf.FindSymbolTable(&table); }
};

class SourceSearch {
 public:
  SourceSearch(const LoadedBuild& build, const SourceOptions& options,
               FunctionSymbolSink sink, void* context)
      : build_(build),
        options_(options),
        budget_(options.max_bytes),
        sink_(sink),
        context_(context) {}

  SymbolSource Run() {
    OpenOwnFile();
    const bool has_debug = FindDebugFile();
    // A debug file from an unstripped build holds every record of the own
    // .symtab; one from a stripped build may hold fewer.
    const bool debug_first =
        has_debug &&
        (!own_.has_table || debug_.table.count >= own_.table.count);
    if (debug_first) {
      const TableRead read = Read(debug_);
      if (read != TableRead::kUnusable) return Answer(read, kDebug);
    }
    if (own_.has_table) {
      const TableRead read = Read(own_);
      if (read != TableRead::kUnusable) return Answer(read, kOwn);
    }
    if (has_debug && !debug_first) {
      const TableRead read = Read(debug_);
      if (read != TableRead::kUnusable) return Answer(read, kDebug);
    }
    return ReadMiniDebugInfo();
  }

 private:
  static constexpr SymbolSource kDebug = SymbolSource::kDebugFile;
  static constexpr SymbolSource kOwn = SymbolSource::kSymbolTable;

  static SymbolSource Answer(TableRead read, SymbolSource source) {
    return read == TableRead::kRead ? source : SymbolSource::kNone;
  }

  TableRead Read(const SourceFile& file) {
    return ReadFunctionTable(file.elf, file.table, &budget_, sink_, context_);
  }

  bool HasBuildId() const {
    return build_.build_id != nullptr && build_.build_id_size > 0;
  }

  // The file's build-id note equals the loaded one.
  bool BuildIdMatches(const ElfFile& file) {
    return HasBuildId() &&
           file.HasBuildId(build_.build_id, build_.build_id_size, &budget_);
  }

  void OpenOwnFile() {
    if (build_.path == nullptr || build_.path[0] == '\0' ||
        !own_.Open(build_.path, &budget_)) {
      return;
    }
    own_same_ =
        HasBuildId() ? BuildIdMatches(own_.elf) : SegmentsMatch(own_.elf);
    if (own_same_) own_.FindTable();
  }

  // Without a build-id: each segment that the loader maps as the file has
  // it (not writable: relocations rewrite those) begins with the file's
  // bytes. The mapping is read through copies, since the object may have
  // gone.
  bool SegmentsMatch(const ElfFile& file) {
    int compared = 0;
    for (int i = 0; i < build_.num_segments; ++i) {
      const LoadedSegment& segment = build_.segments[i];
      Elf64_Phdr phdr;
      if (!file.FindLoadSegment(segment.file_offset, segment.file_size,
                                &budget_, &phdr)) {
        return false;
      }
      if ((phdr.p_flags & PF_W) != 0 || segment.file_size == 0) continue;
      if (!SegmentMatches(file, segment)) return false;
      ++compared;
    }
    return compared > 0;
  }

  bool SegmentMatches(const ElfFile& file, const LoadedSegment& segment) {
    const uint64_t size =
        segment.file_size < kComparedBytes ? segment.file_size : kComparedBytes;
    ByteWindow in_file;
    ByteWindow mapped;
    if (!file.bytes().Fetch(segment.file_offset, size, &budget_, &in_file) ||
        !mapped.Allocate(&budget_, 0, size)) {
      return false;
    }
    const elf_check::MemoryPiece piece = {segment.address, size};
    return elf_check::CopyOwnMemory(getpid(), &piece, 1, mapped.owned_data()) ==
               elf_check::CopyResult::kCopied &&
           std::memcmp(in_file.data(), mapped.data(), size) == 0;
  }

  // The first place that holds a same-build debug file with a symbol
  // table, in debug_.
  bool FindDebugFile() {
    Path path;
    if (HasBuildId() && BuildIdPath(build_, options_.debug_root, &path) &&
        debug_.Open(path.text, &budget_) && BuildIdMatches(debug_.elf)) {
      debug_.FindTable();
      if (debug_.has_table) return true;
    }
    return FindLinkedDebugFile();
  }

  // .gnu_debuglink comes from the object's own file: without a build-id,
  // only a file found to be the loaded one may name its debug file.
  bool FindLinkedDebugFile() {
    Debuglink link;
    if (!own_.bytes.is_open() || (!HasBuildId() && !own_same_) ||
        !own_.elf.FindDebuglink(&budget_, &link)) {
      return false;
    }
    Path directory;
    if (!Directory(build_.path, &directory)) return false;
    Path candidates[3];
    const bool made[3] = {
        JoinPath(&candidates[0], directory.text, "/", link.name),
        JoinPath(&candidates[1], directory.text, "/.debug/", link.name),
        build_.path[0] == '/' && JoinPath(&candidates[2], options_.debug_root,
                                          directory.text, "/", link.name)};
    for (int i = 0; i < 3; ++i) {
      if (made[i] && LinkedFileServes(candidates[i].text, link.crc)) {
        return true;
      }
    }
    return false;
  }

  bool LinkedFileServes(const char* path, uint32_t crc) {
    // A link to the object itself (a debug file of the same name) is no
    // separate debug file.
    if (std::strcmp(path, build_.path) == 0 || !debug_.Open(path, &budget_) ||
        (HasBuildId() && !BuildIdMatches(debug_.elf))) {
      return false;
    }
    uint32_t file_crc = 0;
    if (!debug_.bytes.Crc32(&budget_, &file_crc) || file_crc != crc) {
      return false;
    }
    debug_.FindTable();
    return debug_.has_table;
  }

  SymbolSource ReadMiniDebugInfo() {
#if ZARNET_MINIDEBUGINFO
    Elf64_Shdr shdr;
    ByteWindow decompressed;
    {
      ByteWindow compressed;
      if (!options_.minidebuginfo || !own_same_ ||
          !own_.elf.FindNamed(".gnu_debugdata", &shdr) ||
          !own_.bytes.Fetch(shdr.sh_offset, shdr.sh_size, &budget_,
                            &compressed) ||
          !DecompressXz(compressed, &budget_, &decompressed)) {
        return SymbolSource::kNone;
      }
    }
    FileBytes bytes;
    bytes.Hold(decompressed.data(), decompressed.size());
    ElfFile image;
    SymbolTable table;
    if (!image.Open(&bytes, &budget_) || !image.FindSymbolTable(&table)) {
      return SymbolSource::kNone;
    }
    const TableRead read =
        ReadFunctionTable(image, table, &budget_, sink_, context_);
    return read == TableRead::kRead ? SymbolSource::kMiniDebugInfo
                                    : SymbolSource::kNone;
#else
    return SymbolSource::kNone;
#endif
  }

  const LoadedBuild& build_;
  const SourceOptions& options_;
  ByteBudget budget_;
  FunctionSymbolSink sink_;
  void* context_;
  SourceFile own_;
  bool own_same_ = false;
  SourceFile debug_;
};

}  // namespace

bool MiniDebugInfoSupported() { return ZARNET_MINIDEBUGINFO != 0; }

SymbolSource ReadFunctionSymbols(const LoadedBuild& build,
                                 const SourceOptions& options,
                                 FunctionSymbolSink sink, void* context) {
  return SourceSearch(build, options, sink, context).Run();
}

}  // namespace symbol_files
}  // namespace debugging_internal
}  // namespace zarnet
