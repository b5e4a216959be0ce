// The collection's raw logging entry point: formats one line on the stack and
// writes it to standard error, a line of up to 256 bytes with a single
// write(2), a longer one in pieces of 256 (which other writers' output may
// come between), so that a report needs little stack. Allocation-free and
// async-signal-safe: the line is formatted by hand, not by the C library's
// formatter (the integer conversions, %p, %s, %c and %%; anything else is
// written literally); a fatal report ends the process with abort() and never
// returns.
#ifndef ZARNET_RAW_LOGGING_RAW_LOGGING_H_
#define ZARNET_RAW_LOGGING_RAW_LOGGING_H_

#include <cstdlib>

// As ZARNET_DEBUGGING_EXPORT: nothing is exported from a static build.
#ifdef ZARNET_STATIC
#define ZARNET_RAW_LOGGING_EXPORT
#else
#define ZARNET_RAW_LOGGING_EXPORT __attribute__((visibility("default")))
#endif

namespace zarnet {

// How serious a report is; only kFatal ends the process.
enum class LogSeverity : int {
  kInfo = 0,
  kWarning = 1,
  kError = 2,
  kFatal = 3,
};

namespace raw_logging_internal {

// Writes "file:line: SEVERITY: <formatted message>" to standard error. Lines
// longer than 1024 bytes, newline included, are cut and end in "...\n". For
// kFatal the process is aborted after the write.
ZARNET_RAW_LOGGING_EXPORT void RawLog(LogSeverity severity, const char* file,
                                      int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The part of a path after its last '/', evaluated at compile time by the
// check macro so that reports carry the base name of the source file.
constexpr const char* Basename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

}  // namespace raw_logging_internal
}  // namespace zarnet

// The file's base name as a compile-time constant.
#define ZARNET_RAW_LOGGING_BASENAME                         \
  ([] {                                                     \
    constexpr const char* kBasename =                       \
        ::zarnet::raw_logging_internal::Basename(__FILE__); \
    return kBasename;                                       \
  }())

// Fatal check, active in every build type: evaluates `condition` once and, if
// it is false, reports "Check <condition text> failed: <message>" at fatal
// severity. The abort() after the report tells the compiler that the failed
// branch does not continue.
#define ZARNET_RAW_CHECK(condition, message)                          \
  do {                                                                \
    if (__builtin_expect(!(condition), 0)) {                          \
      ::zarnet::raw_logging_internal::RawLog(                         \
          ::zarnet::LogSeverity::kFatal, ZARNET_RAW_LOGGING_BASENAME, \
          __LINE__, "Check %s failed: %s", #condition, message);      \
      ::std::abort();                                                 \
    }                                                                 \
  } while (false)

#endif  // ZARNET_RAW_LOGGING_RAW_LOGGING_H_
