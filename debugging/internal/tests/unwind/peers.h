// The unwinders the tests and the benchmark compare with, each filling a
// buffer as glibc's backtrace() does (buffer[0] is the return address in
// the function that called it): backtrace() itself, libgcc's
// _Unwind_Backtrace, and LLVM's libunwind (unw_step), which is loaded with
// dlopen so that its _Unwind_* do not take libgcc's place in the process.
#ifndef ZARNET_DEBUGGING_INTERNAL_TESTS_UNWIND_PEERS_H_
#define ZARNET_DEBUGGING_INTERNAL_TESTS_UNWIND_PEERS_H_

#include <dlfcn.h>
#include <execinfo.h>
#include <libunwind/libunwind.h>
#include <unwind.h>

#include <cstdint>

namespace zarnet {
namespace debugging_internal {
namespace unwind_test {

struct UnwindBuffer {
  void** pcs;
  int max;
  int n;
  int skip;  // Frames to drop first (the peer's own).
};

inline _Unwind_Reason_Code OnUnwindFrame(_Unwind_Context* context, void* data) {
  auto* buffer = static_cast<UnwindBuffer*>(data);
  if (buffer->skip > 0) {
    --buffer->skip;
    return _URC_NO_REASON;
  }
  if (buffer->n == buffer->max) return _URC_END_OF_STACK;
  buffer->pcs[buffer->n++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
  return _URC_NO_REASON;
}

// _Unwind_Backtrace's first frame is its caller's, whose pc is the return
// address into it: the caller's caller comes next.
__attribute__((noinline)) inline int UnwindBacktrace(void** pcs, int max,
                                                     int skip = 0) {
  UnwindBuffer buffer = {pcs, max, 0, skip + 1};
  _Unwind_Backtrace(&OnUnwindFrame, &buffer);
  asm volatile("" : : : "memory");  // Not a tail call.
  return buffer.n;
}

class LlvmUnwind {
 public:
  LlvmUnwind() {
    handle_ =
        dlopen("/usr/lib/llvm-14/lib/libunwind.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    getcontext_ = reinterpret_cast<decltype(getcontext_)>(
        dlsym(handle_, "unw_getcontext"));
    init_local_ = reinterpret_cast<decltype(init_local_)>(
        dlsym(handle_, "unw_init_local"));
    step_ = reinterpret_cast<decltype(step_)>(dlsym(handle_, "unw_step"));
    get_reg_ =
        reinterpret_cast<decltype(get_reg_)>(dlsym(handle_, "unw_get_reg"));
  }
  bool ok() const {
    return getcontext_ != nullptr && init_local_ != nullptr &&
           step_ != nullptr && get_reg_ != nullptr;
  }

  // The unw_step loop; its first frame (this function's) is dropped.
  __attribute__((noinline)) int Backtrace(void** pcs, int max) const {
    unw_context_t context;
    unw_cursor_t cursor;
    getcontext_(&context);
    init_local_(&cursor, &context);
    int n = 0;
    while (n < max && step_(&cursor) > 0) {
      unw_word_t ip = 0;
      get_reg_(&cursor, UNW_REG_IP, &ip);
      pcs[n++] = reinterpret_cast<void*>(ip);
    }
    asm volatile("" : : : "memory");
    return n;
  }

 private:
  void* handle_ = nullptr;
  int (*getcontext_)(unw_context_t*) = nullptr;
  int (*init_local_)(unw_cursor_t*, unw_context_t*) = nullptr;
  int (*step_)(unw_cursor_t*) = nullptr;
  int (*get_reg_)(unw_cursor_t*, unw_regnum_t, unw_word_t*) = nullptr;
};

}  // namespace unwind_test
}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_TESTS_UNWIND_PEERS_H_
