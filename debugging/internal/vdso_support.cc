#include "debugging/internal/vdso_support.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "debugging/internal/base/errno_saver.h"
#include "debugging/internal/elf/elf_mem_image_copy_check.h"
#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/elf_mem_image_check.h"
#include "raw_logging/raw_logging.h"

// Where the compiler can prove it, the process-wide words are initialised by
// the loader alone; the pointers they hold are plain relocations.
#if defined(__cpp_constinit) && __cpp_constinit >= 201907L
#define ZARNET_VDSO_CONSTINIT constinit
#else
#define ZARNET_VDSO_CONSTINIT
#endif

namespace zarnet {
namespace debugging_internal {

ZARNET_VDSO_CONSTINIT std::atomic<const void*> VDSOSupport::vdso_base_{
    ElfMemImage::kInvalidBase};
ZARNET_VDSO_CONSTINIT std::atomic<VDSOSupport::GetCpuFn>
    VDSOSupport::getcpu_fn_{&VDSOSupport::InitAndGetCPU};

namespace {

// Callers inline GetCPU() from the header; this reference makes the shared
// object carry (and export) its out-of-line copy as well.
__attribute__((used)) int (*const get_cpu_out_of_line)() = &GetCPU;

const void* LoadBase() {
  return VDSOSupport::vdso_base_.load(std::memory_order_acquire);
}

void StoreBase(const void* base) {
  VDSOSupport::vdso_base_.store(base, std::memory_order_release);
}

bool BaseUndetermined() { return LoadBase() == ElfMemImage::kInvalidBase; }

// getauxval reports a missing entry only through errno; a 0 it returns with
// errno untouched is the kernel saying there is no vDSO. Sets `*base` and
// returns true when the vector answered.
bool BaseFromAuxval(const void** base) {
  errno = 0;
  const unsigned long value = getauxval(AT_SYSINFO_EHDR);
  if (errno != 0) return false;
  *base = reinterpret_cast<const void*>(value);
  return true;
}

// Scans the auxiliary vector as the kernel exports it. Returns false when
// the file cannot be opened; `*base` is null when it has no entry. O_CLOEXEC:
// an exec racing us in another thread must not inherit a view of this
// address space.
bool BaseFromAuxvFile(const void** base) {
  const int fd = open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  *base = nullptr;
  Elf64_auxv_t record;
  while (read(fd, &record, sizeof(record)) == sizeof(record)) {
    if (record.a_type == AT_SYSINFO_EHDR) {
      *base = reinterpret_cast<const void*>(record.a_un.a_val);
      break;
    }
  }
  close(fd);
  return true;
}

// Finds the "[vdso]" line of /proc/self/maps, read a block at a time with
// no heap: only the line's start ("start-end ...") and its last bytes are
// kept, which is all that the line needs.
class VdsoLineFinder {
 public:
  void Put(char c) {
    if (c == '\n') {
      EndLine();
      return;
    }
    if (head_length_ < sizeof(head_)) head_[head_length_++] = c;
    std::memmove(tail_, tail_ + 1, sizeof(tail_) - 1);
    tail_[sizeof(tail_) - 1] = c;
    ++line_length_;
  }

  bool found() const { return found_; }
  ReadableRange range() const { return range_; }

 private:
  static constexpr char kName[] = "[vdso]";

  void EndLine() {
    if (!found_ && line_length_ >= sizeof(tail_) &&
        std::memcmp(tail_, kName, sizeof(tail_)) == 0) {
      found_ = ParseRange();
    }
    head_length_ = 0;
    line_length_ = 0;
  }

  // "start-end " in hex, as the kernel writes it.
  bool ParseRange() {
    size_t at = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    if (!ParseHex(&at, '-', &start) || !ParseHex(&at, ' ', &end) ||
        end <= start) {
      return false;
    }
    range_ = {reinterpret_cast<const void*>(static_cast<uintptr_t>(start)),
              static_cast<size_t>(end - start)};
    return true;
  }

  bool ParseHex(size_t* at, char terminator, uint64_t* value) const {
    const size_t first = *at;
    for (; *at < head_length_ && head_[*at] != terminator; ++*at) {
      const char c = head_[*at];
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else {
        return false;
      }
      *value = *value << 4 | static_cast<unsigned>(digit);
    }
    if (*at == head_length_ || *at == first) return false;
    ++*at;
    return true;
  }

  char head_[48] = {};
  size_t head_length_ = 0;
  char tail_[sizeof(kName) - 1] = {};
  size_t line_length_ = 0;
  bool found_ = false;
  ReadableRange range_{};
};

// The range of the [vdso] mapping; false when the file cannot be read or
// has no such line. Opened close-on-exec, as the auxiliary vector is.
bool VdsoRangeFromMaps(ReadableRange* range) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  VdsoLineFinder finder;
  char block[512];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof(block));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !finder.found(); ++i) finder.Put(block[i]);
    if (finder.found()) break;
  }
  close(fd);
  *range = finder.range();
  return finder.found();
}

// The auxiliary vector names a base; it need not still hold an image (a
// checkpoint/restore tool or a sandbox may have unmapped or moved [vdso],
// and something else may be mapped there now). The bounded check vouches
// for every read that the view and its lookups will make, reading through
// the kernel so that it cannot fault itself. Where a filter refuses those
// reads, the [vdso] line of the maps gives the range that may be read.
bool ImageIsSound(const void* base) {
  bool refused = false;
  ElfImageCheck check = CheckElfMemImageByCopy(base, &refused);
  if (refused) {
    ReadableRange vdso{};
    if (!VdsoRangeFromMaps(&vdso)) return false;
    check = CheckElfMemImage(base, &vdso, 1);
  }
  return check.verdict != ElfImageCheck::Verdict::kUnsafe;
}

// The base that the auxiliary vector names, or null for "no vDSO" (also
// where the image there is not sound).
const void* DiscoverBase() {
  const void* base = nullptr;
  if (!BaseFromAuxval(&base) && !BaseFromAuxvFile(&base)) return nullptr;
  if (base != nullptr && !ImageIsSound(base)) return nullptr;
  return base;
}

// The vDSO's getcpu when the current base offers it, else the system call.
VDSOSupport::GetCpuFn ChooseGetCpuFn() {
  if (LoadBase() == nullptr) return &VDSOSupport::GetCPUViaSyscall;
  const VDSOSupport vdso;
  ElfMemImage::SymbolInfo info;
  if (!vdso.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &info)) {
    return &VDSOSupport::GetCPUViaSyscall;
  }
  return reinterpret_cast<VDSOSupport::GetCpuFn>(
      reinterpret_cast<uintptr_t>(info.address));
}

}  // namespace

VDSOSupport::VDSOSupport() : image_(BaseUndetermined() ? Init() : LoadBase()) {}

const void* VDSOSupport::Init() {
  if (BaseUndetermined()) StoreBase(DiscoverBase());
  // One store of the final choice: a racing GetCPU() sees either the
  // initialiser or a routine that answers.
  getcpu_fn_.store(ChooseGetCpuFn(), std::memory_order_release);
  return LoadBase();
}

const void* VDSOSupport::SetBase(const void* base) {
  ZARNET_RAW_CHECK(base != debugging_internal::ElfMemImage::kInvalidBase,
                   "internal error");
  const void* const old_base = LoadBase();
  StoreBase(base);
  image_.Init(base);
  getcpu_fn_.store(&InitAndGetCPU, std::memory_order_release);
  return old_base;
}

bool VDSOSupport::LookupSymbol(const char* name, const char* version,
                               int symbol_type,
                               ElfMemImage::SymbolInfo* info_out) const {
  return image_.LookupSymbol(name, version, symbol_type, info_out);
}

bool VDSOSupport::LookupSymbolByAddress(
    const void* address, ElfMemImage::SymbolInfo* info_out) const {
  return image_.LookupSymbolByAddress(address, info_out);
}

long VDSOSupport::GetCPUViaSyscall(unsigned* cpu, void* /*node*/,
                                   void* /*cache*/) {
  return syscall(SYS_getcpu, cpu, nullptr, nullptr);
}

long VDSOSupport::InitAndGetCPU(unsigned* cpu, void* node, void* cache) {
  {
    // GetCPU() is async-signal-safe: the discovery must not leave its errno
    // in the code a signal handler interrupted. Only the routine's own
    // failure speaks through errno.
    const ErrnoSaver errno_saver;
    Init();
  }
  const GetCpuFn fn = getcpu_fn_.load(std::memory_order_acquire);
  ZARNET_RAW_CHECK(fn != &InitAndGetCPU, "Init() did not set getcpu_fn_");
  return fn(cpu, node, cache);
}

}  // namespace debugging_internal
}  // namespace zarnet
