// Shows that the calls a signal handler may make take no lock: this program
// interposes pthread's lock calls and counts them, in a child whose futex
// system call fails (a lock that had to wait would get an error, not sleep).
// The counts live in a shared page, so that the fatal report's child, which
// aborts, leaves them behind. The loader's own lock is internal to the C
// library and not counted: Refresh(), which takes it, is not a handler's
// call and runs before the count starts.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "debugging/internal/address_is_readable.h"
#include "debugging/internal/dynamic_symbols.h"
#include "debugging/internal/elf_mem_image.h"
#include "debugging/internal/loaded_objects.h"
#include "debugging/internal/stack_unwinder.h"
#include "debugging/internal/vdso_support.h"
#include "gtest/gtest.h"
#include "raw_logging/raw_logging.h"
#include "testing/in_child.h"
#include "testing/syscall_filter.h"

namespace {

// The lock calls made since the count started; null until then.
int* lock_calls = nullptr;

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using LockFn = int (*)(void*);
LockFn next_mutex_lock = nullptr;
LockFn next_mutex_trylock = nullptr;
LockFn next_rdlock = nullptr;
LockFn next_wrlock = nullptr;
LockFn next_tryrdlock = nullptr;
LockFn next_trywrlock = nullptr;
LockFn next_spin_lock = nullptr;
LockFn next_spin_trylock = nullptr;

// Found before main, while nothing counts.
__attribute__((constructor)) void FindNextLocks() {
  next_mutex_lock = Next<LockFn>("pthread_mutex_lock");
  next_mutex_trylock = Next<LockFn>("pthread_mutex_trylock");
  next_rdlock = Next<LockFn>("pthread_rwlock_rdlock");
  next_wrlock = Next<LockFn>("pthread_rwlock_wrlock");
  next_tryrdlock = Next<LockFn>("pthread_rwlock_tryrdlock");
  next_trywrlock = Next<LockFn>("pthread_rwlock_trywrlock");
  next_spin_lock = Next<LockFn>("pthread_spin_lock");
  next_spin_trylock = Next<LockFn>("pthread_spin_trylock");
}

int Counted(LockFn next, void* lock) {
  if (lock_calls != nullptr)
    __atomic_add_fetch(lock_calls, 1, __ATOMIC_SEQ_CST);
  return next != nullptr ? next(lock) : ENOSYS;
}

}  // namespace

// The library's lock calls land here: the program's definitions come first.
extern "C" {
int pthread_mutex_lock(pthread_mutex_t* m) {
  return Counted(next_mutex_lock, m);
}
int pthread_mutex_trylock(pthread_mutex_t* m) {
  return Counted(next_mutex_trylock, m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  return Counted(next_rdlock, l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  return Counted(next_wrlock, l);
}
int pthread_rwlock_tryrdlock(pthread_rwlock_t* l) {
  return Counted(next_tryrdlock, l);
}
int pthread_rwlock_trywrlock(pthread_rwlock_t* l) {
  return Counted(next_trywrlock, l);
}
int pthread_spin_lock(pthread_spinlock_t* l) {
  return Counted(next_spin_lock, const_cast<int*>(l));
}
int pthread_spin_trylock(pthread_spinlock_t* l) {
  return Counted(next_spin_trylock, const_cast<int*>(l));
}
}

namespace zarnet {
namespace debugging_internal {
namespace {

using testing_support::ChildFail;
using testing_support::FailWith;
using testing_support::FilterSyscall;
using testing_support::RunInChild;

LoadedObjects objects;

// The handler's calls, each answered as it should be (a lock call that
// failed must not pass for a lookup that took none). Null when all are.
const char* RunHandlerCalls() {
  char readable = 0;
  if (!AddressIsReadable(&readable) || AddressIsReadable(nullptr)) {
    return "AddressIsReadable answered wrongly";
  }
  if (GetCPU() < 0) return "GetCPU failed";
  SymbolizedAddress where{};
  if (!objects.Symbolize(reinterpret_cast<const void*>(&std::abort), &where) ||
      !where.has_symbol) {
    return "Symbolize did not name abort";
  }
  AddressName name{};
  if (!objects.NameAddress(reinterpret_cast<const void*>(&std::abort), &name) ||
      name.source == SymbolSource::kNone) {
    return "NameAddress did not name abort";
  }
  const void* pcs[16];
  if (UnwindStack(objects, nullptr, pcs, 16) < 2 ||
      UnwindStack(objects, nullptr, pcs, 16, UnwindMethod::kFramePointers) <
          1) {
    return "UnwindStack found no caller";
  }
  return nullptr;
}

const char* RunViewLookups(const void* libc_base, const char* libc_name) {
  const DynamicSymbols libc(libc_base);
  DynamicSymbol symbol{};
  if (!libc.LookupSymbol(libc_name, nullptr, STT_FUNC, &symbol) ||
      !libc.LookupSymbolByAddress(symbol.address, &symbol)) {
    return "DynamicSymbols did not find abort";
  }
  const void* vdso = reinterpret_cast<const void*>(getauxval(AT_SYSINFO_EHDR));
  if (vdso == nullptr) return nullptr;  // Valgrind hides it.
  const ElfMemImage image(vdso);
  ElfMemImage::SymbolInfo info{};
  if (!image.LookupSymbol("__vdso_getcpu", "LINUX_2.6", STT_FUNC, &info) ||
      !image.LookupSymbolByAddress(info.address, &info)) {
    return "ElfMemImage did not find getcpu";
  }
  return nullptr;
}

// A fatal report in a child of its own, which it ends.
bool FatalReportAborts() {
  const pid_t child = fork();
  if (child == 0) {
    dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);
    raw_logging_internal::RawLog(LogSeverity::kFatal, "no_lock_test.cc", 1,
                                 "planned report %d", 7);
    _exit(0);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child &&
         WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
}

TEST(NoLockTest, HandlerCallsTakeNoLock) {
  EXPECT_CHILD_PASSES(RunInChild([] {
    void* page = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return ChildFail("no shared page");
    Dl_info libc{};
    if (dladdr(reinterpret_cast<const void*>(&std::abort), &libc) == 0 ||
        objects.Refresh() <= 0) {
      return ChildFail("no snapshot");
    }
    if (!FilterSyscall(SYS_futex, FailWith(ENOSYS))) {
      return ChildFail("no seccomp filter");
    }
    // The count covers the first calls, which bind and open what they keep.
    lock_calls = static_cast<int*>(page);
    const char* wrong = RunHandlerCalls();
    if (wrong == nullptr) wrong = RunViewLookups(libc.dli_fbase, "abort");
    if (wrong != nullptr) return ChildFail(wrong);
    if (!FatalReportAborts())
      return ChildFail("the fatal report did not abort");
    const int calls = __atomic_load_n(lock_calls, __ATOMIC_SEQ_CST);
    lock_calls = nullptr;
    return calls == 0 ? 0 : ChildFail("a handler's call took a lock");
  }));
}

}  // namespace
}  // namespace debugging_internal
}  // namespace zarnet
