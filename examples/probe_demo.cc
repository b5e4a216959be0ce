// Probes a few telling addresses and prints whether each can be read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "debugging/internal/address_is_readable.h"

namespace {

using zarnet::debugging_internal::AddressIsReadable;

void Report(const char* what, const void* addr) {
  std::printf("%-28s %18p  %s\n", what, addr,
              AddressIsReadable(addr) ? "readable" : "not readable");
}

}  // namespace

int main() {
  const long page = sysconf(_SC_PAGESIZE);
  // Three pages: readable, PROT_NONE, then unmapped.
  char* pages = static_cast<char*>(
      mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // mmap signals failure with MAP_FAILED, which is not null, so a null test would miss it.
  if (pages == MAP_FAILED) return EXIT_FAILURE;
  // The page stays mapped but loses read access, so the probe has to tell mapped from readable.
  mprotect(pages + page, page, PROT_NONE);
  // With 4096-byte pages this drops bytes 8192 to 12287 and leaves the first two pages mapped.
  munmap(pages + 2 * page, page);

  int local = 0;
  static const char kLiteral[] = "a string literal";
  Report("null", nullptr);
  Report("stack variable", &local);
  Report("string literal", kLiteral);
  Report("function code", reinterpret_cast<const void*>(&Report));
  Report("mapped read-only page", pages);
  // Only the address is computed and passed on; main never reads through it.
  Report("PROT_NONE page", pages + page);
  Report("unmapped page", pages + 2 * page);
  return EXIT_SUCCESS;
}
