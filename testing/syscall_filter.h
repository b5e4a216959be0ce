// A seccomp filter that gives some system calls another answer, as a sandbox
// may; every other call, and every call of another architecture, is allowed.
#ifndef ZARNET_TESTING_SYSCALL_FILTER_H_
#define ZARNET_TESTING_SYSCALL_FILTER_H_

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace zarnet {
namespace testing_support {

// A seccomp return value that fails the call with `error`.
constexpr uint32_t FailWith(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA);
}

// Installs the filter on the calling thread (and the threads it starts from
// now on): each of the system calls `nrs` gets `action` (FailWith(errno),
// SECCOMP_RET_TRAP, ...). False where the kernel refuses filters.
template <size_t N>
bool FilterSyscalls(const long (&nrs)[N],  // NOLINT(google-runtime-int)
                    uint32_t action) {
  sock_filter filter[N + 6] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  size_t at = 4;
  // A match jumps over the matches left and the allow, to `action`.
  for (size_t i = 0; i < N; ++i) {
    filter[at++] =
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nrs[i]),
                 static_cast<uint8_t>(N - i), 0);
  }
  filter[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  filter[at++] = BPF_STMT(BPF_RET | BPF_K, action);
  const sock_fprog program = {static_cast<unsigned short>(at), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// FilterSyscalls for the one system call `nr`.
inline bool FilterSyscall(long nr,
                          uint32_t action) {  // NOLINT(google-runtime-int)
  const long nrs[] = {nr};                    // NOLINT(google-runtime-int)
  return FilterSyscalls(nrs, action);
}

}  // namespace testing_support
}  // namespace zarnet

#endif  // ZARNET_TESTING_SYSCALL_FILTER_H_
