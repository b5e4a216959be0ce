#include "raw_logging/raw_logging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zarnet {
namespace raw_logging_internal {
namespace {

constexpr size_t kLineCapacity = 1024;
constexpr char kTruncationMark[] = "...\n";

const char* SeverityName(LogSeverity severity) {
  switch (severity) {
    case LogSeverity::kInfo:
      return "INFO";
    case LogSeverity::kWarning:
      return "WARNING";
    case LogSeverity::kError:
      return "ERROR";
    case LogSeverity::kFatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

// Appends to a fixed buffer; once full, later appends are dropped and the
// line is marked as cut.
class LineBuffer {
 public:
  void Append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    AppendV(format, args);
    va_end(args);
  }

  void AppendV(const char* format, va_list args)
      __attribute__((format(printf, 2, 0))) {
    if (truncated_) return;
    const size_t room = sizeof(text_) - length_;
    const int written = std::vsnprintf(text_ + length_, room, format, args);
    if (written < 0) return;
    if (static_cast<size_t>(written) >= room) {
      length_ = sizeof(text_) - 1;  // vsnprintf keeps the last byte for NUL.
      truncated_ = true;
    } else {
      length_ += static_cast<size_t>(written);
    }
  }

  // Ends the line with '\n', replacing its tail by the mark if it was cut.
  void Finish() {
    if (truncated_) {
      const size_t mark = sizeof(kTruncationMark) - 1;
      std::memcpy(text_ + sizeof(text_) - 1 - mark, kTruncationMark, mark);
      length_ = sizeof(text_) - 1;
      return;
    }
    text_[length_++] = '\n';
  }

  const char* data() const { return text_; }
  size_t size() const { return length_; }

 private:
  // One byte more than a full line so that Finish always has room for '\n'.
  char text_[kLineCapacity + 1] = {};
  size_t length_ = 0;
  bool truncated_ = false;
};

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
  LineBuffer buffer;
  buffer.Append("%s:%d: %s: ", file, line, SeverityName(severity));
  va_list args;
  va_start(args, format);
  buffer.AppendV(format, args);
  va_end(args);
  buffer.Finish();
  WriteToStderr(buffer.data(), buffer.size());
  if (severity == LogSeverity::kFatal) std::abort();
  errno = saved_errno;
}

}  // namespace raw_logging_internal
}  // namespace zarnet
