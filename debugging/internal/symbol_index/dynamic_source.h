// The function symbols of an object's dynamic table in memory, handed to a
// sink as the file sources hand theirs: the source of the vDSO and of every
// object with nothing better. Private to the library.
#ifndef ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_DYNAMIC_SOURCE_H_
#define ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_DYNAMIC_SOURCE_H_

#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/symbol_files/function_symbols.h"

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

using symbol_files::FunctionSymbol;
using symbol_files::FunctionSymbolSink;

// Calls `sink` for each defined STT_FUNC and STT_GNU_IFUNC symbol of the
// view, with its link-time value and its index as order, until the sink
// returns false; returns false then. The object stays mapped meanwhile.
bool ReadDynamicFunctions(const DynamicSymbols& view, FunctionSymbolSink sink,
                          void* context);

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_DYNAMIC_SOURCE_H_
