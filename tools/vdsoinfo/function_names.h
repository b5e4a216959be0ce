// A file's functions, named as LoadedObjects::NameAddress names those of a
// loaded object: from the file's fullest symbol table (a build-id or
// .gnu_debuglink debug file, its own .symtab, its MiniDebugInfo), else from
// its dynamic symbols, by the library's own reader and symbol index, so the
// rule (the innermost covering function; among equal starts GLOBAL, WEAK,
// LOCAL, then table order) is the library's, not the tool's.
#ifndef ZARNET_TOOLS_VDSOINFO_FUNCTION_NAMES_H_
#define ZARNET_TOOLS_VDSOINFO_FUNCTION_NAMES_H_

#include <cstdint>
#include <string>

#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/loaded_objects.h"
#include "tools/vdsoinfo/elf_file.h"

namespace zarnet {
namespace vdsoinfo {

struct FunctionFacts {
  uint64_t link_address = 0;  // What was named: link base + ADDRESS.
  // The table that was searched: kNone when none could be read.
  debugging_internal::SymbolSource source =
      debugging_internal::SymbolSource::kNone;
  bool found = false;  // A function of that table covers the address.
  uint64_t start = 0;  // Its link-time start and size.
  uint64_t size = 0;
  std::string name;       // As the table spells it.
  std::string demangled;  // "" when not a C++ name.
};

struct FunctionOptions {
  const char* debug_root = "/usr/lib/debug";
  uint64_t max_memory = kDefaultMaxMemory;  // For the read and the index.
};

// Names `link_address` of the file at `path`, laid out in `file`.
// `dynamic` is its dynamic symbols' view, or null when it has none.
FunctionFacts NameFunction(const char* path, const ElfFile& file,
                           const debugging_internal::DynamicSymbols* dynamic,
                           uint64_t link_address,
                           const FunctionOptions& options);

// Words for a reader (".symtab"); scripts get SymbolSourceName()'s.
const char* SourceText(debugging_internal::SymbolSource source);

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_FUNCTION_NAMES_H_
