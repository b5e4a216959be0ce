/*
 * Prepares everything the handler needs in a static record, because a signal handler may only call
 * async-signal-safe functions such as write and _exit; formatting or allocating there could
 * deadlock. The record must therefore be complete before sigaction installs the handler.
 */
#include "tools/vdsoinfo/sigbus_exit.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zarnet {
namespace vdsoinfo {
namespace {

// Read by the handler only; written before it is installed.
struct SigbusExit {
  uintptr_t begin;
  uintptr_t end;
  int status;
  size_t length;
  char line[1024];
};
SigbusExit sigbus_exit;

void OnSigbus(int, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  if (address < sigbus_exit.begin || address >= sigbus_exit.end) {
    // Returning retries the access, which now takes the default action.
    signal(SIGBUS, SIG_DFL);
    return;
  }
  (void)!write(STDERR_FILENO, sigbus_exit.line, sigbus_exit.length);
  // _exit skips atexit handlers and stdio flushing, which do not belong in a signal handler.
  _exit(sigbus_exit.status);
}

}  // namespace

void ExitOnSigbusWithin(const void* begin, size_t size, const std::string& line,
                        int status) {
  sigbus_exit.begin = reinterpret_cast<uintptr_t>(begin);
  sigbus_exit.end = sigbus_exit.begin + size;
  sigbus_exit.status = status;
  // Keeps one byte for the newline: at most 1023 bytes of `line` are used.
  sigbus_exit.length = std::min(line.size(), sizeof(sigbus_exit.line) - 1);
  std::memcpy(sigbus_exit.line, line.data(), sigbus_exit.length);
  sigbus_exit.line[sigbus_exit.length++] = '\n';
  struct sigaction action {};
  action.sa_sigaction = OnSigbus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

}  // namespace vdsoinfo
}  // namespace zarnet
