#include "raw_logging/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zarnet {
namespace {

using raw_logging_internal::FormatInto;
using raw_logging_internal::FormatLine;

constexpr char kUntouched = '#';

// Formats with both FormatInto and vsnprintf into buffers of `size` bytes and
// expects the same text, the same returned length, and no byte written past
// the buffer.
void ExpectAsSnprintfV(size_t size, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void ExpectAsSnprintfV(size_t size, const char* format, va_list args) {
  std::string ours(size + 8, kUntouched);
  std::string theirs(size + 8, kUntouched);
  va_list copy;
  va_copy(copy, args);
  const size_t our_length = FormatInto(&ours[0], size, format, args);
  const int their_length = std::vsnprintf(&theirs[0], size, format, copy);
  va_end(copy);
  SCOPED_TRACE(testing::Message()
               << "format \"" << format << "\", size " << size);
  ASSERT_GE(their_length, 0);
  EXPECT_EQ(our_length, static_cast<size_t>(their_length));
  EXPECT_EQ(ours, theirs);
}

__attribute__((format(printf, 2, 3))) void ExpectAsSnprintfIn(
    size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  ExpectAsSnprintfV(size, format, args);
  va_end(args);
}

__attribute__((format(printf, 1, 2))) void ExpectAsSnprintf(const char* format,
                                                            ...) {
  va_list args;
  va_start(args, format);
  ExpectAsSnprintfV(128, format, args);
  va_end(args);
}

__attribute__((format(printf, 1, 2))) std::string Format(const char* format,
                                                         ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  FormatInto(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

__attribute__((format(printf, 2, 3))) std::string Line(size_t size,
                                                       const char* format,
                                                       ...) {
  std::string text(size + 8, kUntouched);
  va_list args;
  va_start(args, format);
  const size_t length =
      FormatLine(&text[0], size, LogSeverity::kError, "f.cc", 7, format, args);
  va_end(args);
  EXPECT_EQ(text.substr(size), std::string(8, kUntouched)) << "overrun";
  if (size == 0) return "";
  EXPECT_EQ(text[length], '\0');
  return text.substr(0, length);
}

TEST(FormatIntoTest, SignedIntegersMatchSnprintf) {
  ExpectAsSnprintf("%d %d %d %d", 0, -1, INT_MIN, INT_MAX);
  ExpectAsSnprintf("%i %ld %ld", 42, LONG_MIN, LONG_MAX);
  ExpectAsSnprintf("%lld %lld", LLONG_MIN, LLONG_MAX);
  ExpectAsSnprintf("%zd %td %jd", static_cast<ssize_t>(-5),
                   static_cast<ptrdiff_t>(PTRDIFF_MIN), INTMAX_MIN);
  ExpectAsSnprintf("%hd %hhd", static_cast<short>(SHRT_MIN),
                   static_cast<signed char>(-128));
  ExpectAsSnprintf("[%5d|%-5d|%05d|%05d|%2d]", 42, 42, 42, -42, 12345);
  ExpectAsSnprintf("[%+d|%+d|% d|% d|%+05d]", 7, -7, 7, -7, 7);
  ExpectAsSnprintf("[%.3d|%.0d|%.0d|%8.3d|%-8.3d]", 7, 0, 1, -7, 7);
  ExpectAsSnprintf("[%*d|%*d|%.*d|%.*d]", 6, 42, -6, 42, 4, 5, -1, 5);
  // A '*' precision of 0 is a precision: no digit for a zero.
  ExpectAsSnprintf("[%.*d|%*.*d|%.*d]", 0, 0, 3, 0, 0, 0, 7);
  ExpectAsSnprintf("[%020lld|%-24lld]", LLONG_MIN, LLONG_MIN);
}

TEST(FormatIntoTest, UnsignedIntegersMatchSnprintf) {
  ExpectAsSnprintf("%u %u %lu %llu", 0U, UINT_MAX, ULONG_MAX, ULLONG_MAX);
  ExpectAsSnprintf("%zu %ju %hu %hhu", SIZE_MAX, UINTMAX_MAX,
                   static_cast<unsigned short>(65535),
                   static_cast<unsigned char>(255));
  ExpectAsSnprintf("%x %X %lx %llx %llX", 0xbeefU, 0xbeefU, 0x1UL, ULLONG_MAX,
                   ULLONG_MAX);
  ExpectAsSnprintf("[%08x|%8x|%-8x|%.6x|%.0x]", 0xbeefU, 0xbeefU, 0xbeefU,
                   0xbeefU, 0U);
  ExpectAsSnprintf("[%#x|%#X|%#x|%#010x|%#.4x]", 255U, 255U, 0U, 255U, 255U);
  ExpectAsSnprintf("[%o|%#o|%#o|%#.0o|%#.3o|%llo]", 8U, 8U, 0U, 0U, 8U,
                   ULLONG_MAX);
  // '#' with a precision adds a 0 only where the precision wrote none.
  ExpectAsSnprintf("[%#.5o|%#.2o|%#.1o|%#6.4o|%#-6.3o|%#08o]", 8U, 8U, 8U, 8U,
                   0U, 8U);
}

TEST(FormatIntoTest, PointersTextsAndCharactersMatchSnprintf) {
  int local = 0;
  const void* null_pointer = nullptr;
  const char unterminated[3] = {'a', 'b', 'c'};
  ExpectAsSnprintf("%p %p", null_pointer, &local);
  ExpectAsSnprintf("[%20p|%-20p|%8p]", &local, &local, null_pointer);
  ExpectAsSnprintf("%p", reinterpret_cast<const void*>(UINTPTR_MAX));
  ExpectAsSnprintf("[%s|%s]", "abc", "");
  ExpectAsSnprintf("[%6s|%-6s|%.2s|%.0s|%.*s]", "abc", "abc", "abc", "abc", 3,
                   unterminated);
  ExpectAsSnprintf("[%.*s|%4.*s]", 0, "abc", 0, "abc");
  ExpectAsSnprintf("[%c|%3c|%-3c]", 'x', 'y', 'z');
  ExpectAsSnprintf("%%|100%%|%d%%", 5);
}

TEST(FormatIntoTest, CutsLikeSnprintfAndAlwaysEndsInNul) {
  const void* null_pointer = nullptr;
  for (size_t size : {0, 1, 2, 5, 11, 12, 13}) {
    ExpectAsSnprintfIn(size, "%s|%05d|%p", "text", -42, null_pointer);
  }
  // Fields far wider than the buffer are counted, not written.
  ExpectAsSnprintf("[%999999d|%-999999x|%.999999d|%*s]", 7, 7U, -7, 999999,
                   "s");
}

// These formats and arguments are outside what the compiler accepts, on
// purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif
TEST(FormatIntoTest, UnknownConversionsAreWrittenLiterally) {
  EXPECT_EQ(Format("%k %5.2y %'d|%I"), "%k %5.2y %'d|%I");
  EXPECT_EQ(Format("%ls %lc %Ld %hp", 1, 2), "%ls %lc %Ld %hp");
  EXPECT_EQ(Format("end %"), "end %");
  EXPECT_EQ(Format("end %-08.3l"), "end %-08.3l");
  // An unknown conversion reads no argument; a floating-point one, and %n,
  // read theirs, so the arguments after them stay in place.
  EXPECT_EQ(Format("%k%d", 7), "%k7");
  EXPECT_EQ(Format("%f %d", 1.5, 7), "%f 7");
  EXPECT_EQ(Format("%*.*Lf %d %n %s", 3, 4, 1.5L, 7, nullptr, "last"),
            "%*.*Lf 7 %n last");
  // Past five integers and eight doubles the arguments come from the stack,
  // where a double left unread would be read as the next integer.
  EXPECT_EQ(Format("%d%d%d%d%d%f%f%f%f%f%f%f%f|%lf|%d|%Lf|%d", 1, 2, 3, 4, 5,
                   0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.5, 6, 2.5L, 7),
            "12345%f%f%f%f%f%f%f%f|%lf|6|%Lf|7");
}

// Flags that printf ignores in these places, and hh and h over an int that
// does not fit (they keep its low bits); the compiler warns about them.
TEST(FormatIntoTest, IgnoredFlagsAndNarrowedArgumentsMatchSnprintf) {
  ExpectAsSnprintf("[%08.3d|%-05d|%-#08x|%+u|% x|%+5%]", 7, 7, 7U, 7U, 7U);
  ExpectAsSnprintf("%hhd %hhd %hd %hd", 300, 200, 70000, 40000);
  ExpectAsSnprintf("%hhu %hhx %hu %hX", 263U, 0x1ffU, 65541U, 0x1beefU);
}

// The C library's text for a null %s is its own choice; this one is safe.
TEST(FormatIntoTest, NullTextIsWrittenAsNull) {
  const char* null_text = nullptr;
  EXPECT_EQ(Format("[%s|%8s|%-7s]", null_text, null_text, null_text),
            "[(null)|  (null)|(null) ]");
}
#pragma GCC diagnostic pop

TEST(FormatLineTest, FitsOrIsCutWithTheNewlineKept) {
  // "f.cc:7: ERROR: " is 15 bytes; a buffer of `size` holds a line of at
  // most size - 1 bytes, newline included.
  const struct {
    size_t size;
    const char* message;
    const char* line;
  } cases[] = {
      {64, "short", "f.cc:7: ERROR: short\n"},
      {22, "short", "f.cc:7: ERROR: short\n"},  // exactly full
      {21, "short", "f.cc:7: ERROR: s...\n"},
      {10, "short", "f.cc:...\n"},
      // A cut through a UTF-8 character drops all of it.
      {21, "\xC3\xA9tttttt", "f.cc:7: ERROR: ...\n"},
      {23, "s\xE2\x82\xACtttt", "f.cc:7: ERROR: s...\n"},
      {22, "\xC3\xA9tttttt", "f.cc:7: ERROR: \xC3\xA9...\n"},
      // A four-byte character, cut after each of its bytes or kept whole.
      {21, "\xF0\x9F\x98\x80tttttt", "f.cc:7: ERROR: ...\n"},
      {22, "\xF0\x9F\x98\x80tttttt", "f.cc:7: ERROR: ...\n"},
      {23, "\xF0\x9F\x98\x80tttttt", "f.cc:7: ERROR: ...\n"},
      {24, "\xF0\x9F\x98\x80tttttt", "f.cc:7: ERROR: \xF0\x9F\x98\x80...\n"},
      {5, "short", "...\n"},
      {3, "short", ".\n"},
      {2, "short", "\n"},
      {1, "short", ""},
      {0, "short", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(c.size, "%s", c.message), c.line) << "size " << c.size;
  }
}

TEST(FormatLineTest, FormatsPrefixAndMessage) {
  const void* null_pointer = nullptr;
  EXPECT_EQ(Line(128, "n=%lu at %p: %s", 3UL, null_pointer, "done"),
            "f.cc:7: ERROR: n=3 at (nil): done\n");
}

}  // namespace
}  // namespace zarnet
