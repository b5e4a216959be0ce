#include "raw_logging/raw_logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "raw_logging/format.h"

namespace zarnet {
namespace raw_logging_internal {
namespace {

// One line, newline included; longer reports are cut.
constexpr size_t kLineCapacity = 1024;
// The line is formatted and written in pieces of this size, so that a report
// from a signal handler on a small alternate stack needs little of it.
constexpr size_t kPieceSize = 256;

void WriteToStderr(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<size_t>(written);
  }
}

}  // namespace

void RawLog(LogSeverity severity, const char* file, int line,
            const char* format, ...) {
  const int saved_errno = errno;  // Logging must not disturb the caller.
  char piece[kPieceSize];
  va_list args;
  va_start(args, format);
  WriteLineInPieces(piece, sizeof(piece), WriteToStderr, kLineCapacity,
                    severity, file, line, format, args);
  va_end(args);
  if (severity == LogSeverity::kFatal) std::abort();
  errno = saved_errno;
}

}  // namespace raw_logging_internal
}  // namespace zarnet
