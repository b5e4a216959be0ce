// For a test program that interposes dl_iterate_phdr: the definition that
// its own hides (a sanitizer's, else the C library's), to hand calls on to.
#ifndef ZARNET_TESTING_NEXT_DL_ITERATE_PHDR_H_
#define ZARNET_TESTING_NEXT_DL_ITERATE_PHDR_H_

#include <dlfcn.h>
#include <link.h>

#include <cstddef>

namespace zarnet {
namespace testing_support {

using DlIteratePhdr = int (*)(int (*)(dl_phdr_info*, size_t, void*), void*);

// Found once the program's constructors run; read and written with
// __atomic builtins, since a sanitizer's threads may ask early.
inline DlIteratePhdr next_dl_iterate_phdr = nullptr;

__attribute__((constructor)) static void FindNextDlIteratePhdr() {
  __atomic_store_n(
      &next_dl_iterate_phdr,
      reinterpret_cast<DlIteratePhdr>(dlsym(RTLD_NEXT, "dl_iterate_phdr")),
      __ATOMIC_RELEASE);
}

// Hands the call on. A sanitizer's start-up asks before the constructors
// run: it is told of no objects, without a check of its own (this code runs
// before its shadow memory is there).
__attribute__((no_sanitize("address", "thread", "undefined"))) inline int
CallNextDlIteratePhdr(int (*callback)(dl_phdr_info*, size_t, void*),
                      void* data) {
  const DlIteratePhdr next =
      __atomic_load_n(&next_dl_iterate_phdr, __ATOMIC_ACQUIRE);
  return next != nullptr ? next(callback, data) : 0;
}

}  // namespace testing_support
}  // namespace zarnet

#endif  // ZARNET_TESTING_NEXT_DL_ITERATE_PHDR_H_
