/*
 * Turns a mangled C++ name into readable text in the caller's buffer, through a runtime function
 * looked up once at construction.
 */
#include "debugging/internal/symbol_index/demangle.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zarnet {
namespace debugging_internal {
namespace symbol_index {

// Looked up anew for each Refresh(): the runtime may have been loaded since.
Demangler::Demangler(bool enabled)
    : demangle_(enabled ? reinterpret_cast<CxaDemangle>(
                              dlsym(RTLD_DEFAULT, "__cxa_demangle"))
                        : nullptr) {}

size_t Demangler::Demangle(const char* mangled, char* out, size_t size) const {
  // Each early return leaves this empty string, so `size` must be at least 1.
  out[0] = '\0';
  if (demangle_ == nullptr || std::strncmp(mangled, "_Z", 2) != 0) return 0;
  int status = -1;
  char* demangled = demangle_(mangled, nullptr, nullptr, &status);
  if (demangled == nullptr) return 0;
  size_t length = 0;
  if (status == 0) {
    // With `size` 256, a 300-byte result keeps 255 bytes and the NUL.
    length = std::min(std::strlen(demangled), size - 1);
    std::memcpy(out, demangled, length);
    out[length] = '\0';
  }
  // Given a null buffer, the runtime mallocs the result.
  std::free(demangled);
  return length;
}

}  // namespace symbol_index
}  // namespace debugging_internal
}  // namespace zarnet
