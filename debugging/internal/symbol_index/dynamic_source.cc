/*
 * Walks an object's in-memory dynamic symbols and passes the defined functions to a callback that
 * can end the walk early.
 */
#include "debugging/internal/symbol_index/dynamic_source.h"

#include <elf.h>

#include <cstring>

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

bool ReadDynamicFunctions(const DynamicSymbols& view, FunctionSymbolSink sink,
                          void* context) {
  uint32_t order = 0;
  for (const DynamicSymbol& entry : view) {
    const Elf64_Sym& symbol = *entry.symbol;
    const auto type = static_cast<unsigned char>(ELF64_ST_TYPE(symbol.st_info));
    // Undefined entries are imports, whose code lies in another object.
    if ((type == STT_FUNC || type == STT_GNU_IFUNC) &&
        symbol.st_shndx != SHN_UNDEF) {
      const FunctionSymbol function = {
          symbol.st_value,
          symbol.st_size,
          static_cast<unsigned char>(ELF64_ST_BIND(symbol.st_info)),
          type,
          order,
          entry.name,
          std::strlen(entry.name)};
      if (!sink(function, context)) return false;
    }
    // Skipped entries count too: a function after two of them gets order 2, its position in the
    // view.
    ++order;
  }
  return true;
}

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet
