// errno belongs to the caller: the library's entry points that promise to
// keep it hold one of these for their whole run. Private to the library.
#ifndef ZARNET_DEBUGGING_INTERNAL_BASE_ERRNO_SAVER_H_
#define ZARNET_DEBUGGING_INTERNAL_BASE_ERRNO_SAVER_H_

#include <cerrno>

namespace zarnet {
namespace debugging_internal {

// Restores errno on every way out of the scope, unwinding included.
class ErrnoSaver {
 public:
  ErrnoSaver() : saved_(errno) {}
  ~ErrnoSaver() { errno = saved_; }
  ErrnoSaver(const ErrnoSaver&) = delete;
  ErrnoSaver& operator=(const ErrnoSaver&) = delete;

 private:
  const int saved_;
};

}  // namespace debugging_internal
}  // namespace zarnet

#endif  // ZARNET_DEBUGGING_INTERNAL_BASE_ERRNO_SAVER_H_
