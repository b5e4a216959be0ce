// The formatter behind RawLog, written by hand so that a fatal report made
// from a signal handler or a crashed state stays async-signal-safe: no
// vsnprintf, no locale, no heap, no lock, nothing but the caller's buffer.
//
// It understands the integer conversions d i u o x X with the flags
// "-0+ #", a width and a precision (either may be '*') and the length
// modifiers hh h l ll z j t; p (null as "(nil)"), s (null as "(null)", the
// precision bounds how much is read), c and %%. Anything else is written out
// literally; a floating-point conversion's argument, and %n's, is read and
// dropped so that the arguments after it stay in place. Not exported through
// the installed headers: RawLog is the collection's entry point.
#ifndef ZARNET_RAW_LOGGING_FORMAT_H_
#define ZARNET_RAW_LOGGING_FORMAT_H_

#include <cstdarg>
#include <cstddef>

#include "raw_logging/raw_logging.h"

namespace zarnet {
namespace raw_logging_internal {

// Formats into `buffer` of `size` bytes and, when `size` is not 0, always
// ends it with a NUL. Returns the length that the whole text has, as
// vsnprintf does: a result of `size` or more means that it was cut.
ZARNET_RAW_LOGGING_EXPORT size_t FormatInto(char* buffer, size_t size,
                                            const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Builds RawLog's report, "file:line: SEVERITY: message\n", in `buffer` of
// `size` bytes, NUL-terminated. A report that does not fit is cut before a
// whole UTF-8 character and ends in "...\n", so the line keeps its newline.
// Returns the length of the line without the NUL.
ZARNET_RAW_LOGGING_EXPORT size_t FormatLine(char* buffer, size_t size,
                                            LogSeverity severity,
                                            const char* file, int line,
                                            const char* format, va_list args)
    __attribute__((format(printf, 6, 0)));

// Receives a line's pieces, in order.
using PieceWriter = void (*)(const char* data, size_t size);

// Builds the same line as FormatLine with a buffer of `capacity` + 1 bytes,
// but in `buffer` of `size` bytes, handed to `writer` each time it is full
// and once at the end: a long line needs no buffer of its own size. A line
// of up to `size` bytes is handed over whole, in one piece. Returns the
// line's length. Internal to RawLog, so not exported.
size_t WriteLineInPieces(char* buffer, size_t size, PieceWriter writer,
                         size_t capacity, LogSeverity severity,
                         const char* file, int line, const char* format,
                         va_list args) __attribute__((format(printf, 8, 0)));

}  // namespace raw_logging_internal
}  // namespace zarnet

#endif  // ZARNET_RAW_LOGGING_FORMAT_H_
