// C++ demangling through the C++ runtime's __cxa_demangle, found at run
// time, so that the library itself needs no C++ runtime: a process without
// one gets no demangled names. Uses the heap; for Refresh(), never for a
// handler. Private to the library.
#ifndef ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_DEMANGLE_H_
#define ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_DEMANGLE_H_

#include <cstddef>

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

class Demangler {
 public:
  // Finds the runtime's demangler as the process is now, when `enabled`:
  // one look-up for all the names of a Refresh().
  explicit Demangler(bool enabled);

  // Writes the demangling of `mangled` (only names that start with "_Z")
  // into `out`, cut to `size - 1` bytes; "" when it is not a C++ name, the
  // runtime is not loaded or the demangler refuses it. Returns its length.
  size_t Demangle(const char* mangled, char* out, size_t size) const;

 private:
  using CxaDemangle = char* (*)(const char* mangled, char* buffer,
                                size_t* length, int* status);
  CxaDemangle demangle_;
};

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_SYMBOL_INDEX_DEMANGLE_H_
