// One function symbol of an object's table, as the index takes it: the
// shape in which every symbol source (the dynamic table in memory, the
// object's files) hands its symbols over, one call of the sink each.
// Private to the library.
#ifndef ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_FUNCTION_SYMBOL_H_
#define ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_FUNCTION_SYMBOL_H_

#include <cstddef>
#include <cstdint>

namespace zarnet {
namespace debugging_internal {

struct FunctionSymbol {
  uint64_t address;  // Link-time st_value.
  uint64_t size;
  unsigned char binding;  // STB_*.
  unsigned char type;     // STT_*.
  uint32_t order;         // Index in its table.
  const char* name;       // Valid during the call only.
  size_t name_size;       // Without the NUL.
};

// Returns false to stop the source.
using FunctionSymbolSink = bool (*)(const FunctionSymbol& symbol,
                                    void* context);

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_FUNCTION_SYMBOL_H_
