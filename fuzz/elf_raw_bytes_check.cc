/*
 * Copies one input against a guard page, asks CheckElfMemImage for a verdict on exactly those
 * bytes, and lets the verdict decide what runs next. A refusal as unsafe ends there, with only its
 * reason inspected, while the absent and present verdicts both go on to ElfMemImage, which has to
 * agree on presence. One mapping serves all inputs, so each placement first undoes the poisoning
 * left by the one before. A broken expectation ends in abort, which the fuzzer and the corpus test
 * see as a crash.
 */
#include "fuzz/elf_raw_bytes_check.h"

#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/elf_mem_image_check.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARNET_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(ZARNET_FUZZ_ASAN)
#define ZARNET_FUZZ_ASAN 1
#endif
#ifdef ZARNET_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace zarnet {
namespace elf_fuzzing {
namespace {

using debugging_internal::CheckElfMemImage;
using debugging_internal::ElfImageCheck;
using debugging_internal::ElfMemImage;
using debugging_internal::ReadableRange;

[[noreturn]] void Violation(const char* what, const char* reason) {
  (void)std::fprintf(stderr, "elf raw bytes: %s (reason: \"%s\")\n", what,
                     reason);
  std::abort();
}

// kMaxRawBytes of read-write memory followed by a PROT_NONE page, made once
// and reused by every input.
class GuardedArea {
 public:
  GuardedArea() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // mprotect needs a page-aligned address, so kMaxRawBytes must stay a multiple of the page
    // size.
    void* area = mmap(nullptr, kMaxRawBytes + page_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) Violation("cannot map the guarded area", "");
    start_ = static_cast<unsigned char*>(area);
    if (mprotect(start_ + kMaxRawBytes, page_, PROT_NONE) != 0) {
      Violation("cannot protect the guard page", "");
    }
  }

  // The bytes end at the guard page, or up to 7 bytes before it so that the
  // base stays aligned for the ELF header; those bytes are poisoned.
  const unsigned char* Place(const uint8_t* data, size_t size) {
    // Rounds up to a multiple of 8: 13 bytes take a 16-byte slot, leaving 3 bytes of slack before
    // the guard page. With size 0 the base is the guard page itself, so reading even one byte
    // faults.
    const size_t slot = (size + 7) / 8 * 8;
    unsigned char* base = start_ + kMaxRawBytes - slot;
    // Must precede the copy: the previous input's slack may lie where this one's bytes go.
    Unpoison();
    std::memcpy(base, data, size);
    Poison(base + size, slot - size);
    return base;
  }

 private:
  void Unpoison() {
#ifdef ZARNET_FUZZ_ASAN
    ASAN_UNPOISON_MEMORY_REGION(start_, kMaxRawBytes);
#endif
  }
  static void Poison(const unsigned char* at, size_t size) {
#ifdef ZARNET_FUZZ_ASAN
    ASAN_POISON_MEMORY_REGION(at, size);
#else
    (void)at;
    (void)size;
#endif
  }

  size_t page_ = 0;
  unsigned char* start_ = nullptr;
};

void CheckReasonIsOneLine(const ElfImageCheck& check) {
  // The search is bounded by the array, so a missing terminator is found before the reason is used
  // as a string; that report therefore passes an empty one.
  const char* end = static_cast<const char*>(
      std::memchr(check.reason, '\0', sizeof(check.reason)));
  if (end == nullptr) Violation("reason not terminated", "");
  if (end == check.reason) Violation("refused without a reason", "");
  if (std::memchr(check.reason, '\n',
                  static_cast<size_t>(end - check.reason)) != nullptr) {
    Violation("reason spans lines", check.reason);
  }
}

// Init, a full walk, and both lookups for every symbol the walk met and for
// addresses around the image.
void ViewEverything(const void* base, bool present, const char* reason) {
  const ElfMemImage view(base);
  if (view.IsPresent() != present) {
    Violation("the check and the view disagree on presence", reason);
  }
  int walked = 0;
  for (auto it = view.begin(); it != view.end(); ++it, ++walked) {
    ElfMemImage::SymbolInfo info;
    // This result is checked because the key comes from the walk itself; the address lookups below
    // run only for the reads they make.
    if (!view.LookupSymbol(it->name, it->version,
                           ELF64_ST_TYPE(it->symbol->st_info), &info)) {
      Violation("a walked symbol is not found by name", reason);
    }
    (void)view.LookupSymbolByAddress(it->address, &info);
    (void)view.LookupSymbolByAddress(it->address, nullptr);
  }
  if (walked != view.GetNumSymbols()) Violation("short walk", reason);
  ElfMemImage::SymbolInfo info;
  (void)view.LookupSymbolByAddress(base, &info);
  (void)view.LookupSymbol("", "", STT_NOTYPE, &info);
}

}  // namespace

void CheckRawElfBytes(const uint8_t* data, size_t size) {
  // Built on the first call; later calls overwrite the same bytes, so calls must not overlap.
  static GuardedArea area;
  if (size > kMaxRawBytes) size = kMaxRawBytes;
  const unsigned char* base = area.Place(data, size);
  const ReadableRange range{base, size};
  const ElfImageCheck check = CheckElfMemImage(base, &range, 1);
  switch (check.verdict) {
    case ElfImageCheck::Verdict::kUnsafe:
      CheckReasonIsOneLine(check);
      return;
    case ElfImageCheck::Verdict::kAbsent:
      CheckReasonIsOneLine(check);
      ViewEverything(base, false, check.reason);
      return;
    case ElfImageCheck::Verdict::kPresent:
      if (check.reason[0] != '\0') Violation("present with a reason", "");
      ViewEverything(base, true, check.reason);
      return;
  }
}

}  // namespace elf_fuzzing
}  // namespace zarnet
