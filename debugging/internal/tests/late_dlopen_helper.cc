// Started by exec from the late-dlopen test, in a program that has not
// linked the library: loads modules with initial-exec TLS (largest first)
// until the loader's static TLS surplus is used up, then the library, and
// probes through it. Arguments: the library, the fillers, and last a filler
// whose loading must fail once the surplus is used up.
// Exit status: 0 the library loaded and answered right; 1 it did not load;
// 2 the surplus could not be used up (the last filler loaded); 3 no probe
// in the library; 4 a wrong answer; 5 bad arguments.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 4) return 5;
  for (int i = 2; i < argc - 1; ++i) dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
  if (dlopen(argv[argc - 1], RTLD_NOW | RTLD_LOCAL) != nullptr) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  using Probe = bool (*)(const void*);
  const auto probe = reinterpret_cast<Probe>(
      dlsym(library, "_ZN6zarnet18debugging_internal17AddressIsReadableEPKv"));
  if (probe == nullptr) return 3;
  const int local = 0;
  return probe(&local) && !probe(nullptr) ? 0 : 4;
}
