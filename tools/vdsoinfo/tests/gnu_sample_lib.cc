// A shared object as the linker lays one out by default: a GNU hash table
// only, no versions of its own, and imports that need theirs.
#include <unistd.h>

#include <cstring>

extern "C" {

__attribute__((visibility("default"))) int gnu_sample_pid() {
  return static_cast<int>(getpid());
}

__attribute__((visibility("default"))) size_t gnu_sample_length(
    const char* text) {
  return std::strlen(text);
}

}  // extern "C"
