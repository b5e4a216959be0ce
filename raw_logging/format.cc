#include "raw_logging/format.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>

namespace zarnet {
namespace raw_logging_internal {
namespace {

// printf's fields are ints; saturating there keeps the arithmetic on a
// hostile format defined.
constexpr size_t kMaxField = INT_MAX;
// 64 bits take 22 octal digits.
constexpr size_t kMaxDigits = 22;
constexpr char kCutMark[] = "...\n";
constexpr size_t kCutMarkSize = sizeof(kCutMark) - 1;

// A cut keeps at most a line's capacity less the mark, and drops up to three
// bytes more: the start of a UTF-8 character that the cut would split.
constexpr size_t kMaxUtf8Continuations = 3;
// The bytes at a line's end that must wait until the line's end shows
// whether they are written or cut.
constexpr size_t kHeldBytes = kCutMarkSize - 1 + kMaxUtf8Continuations;

// Appends to a caller's buffer; what does not fit is dropped but counted, so
// the caller learns the length that the whole text has. A line's sink may
// have a buffer smaller than the line: it hands each full buffer to a
// writer, and holds back the last bytes that a cut may drop.
class Sink {
 public:
  // Keeps the first `capacity` bytes of the text in `buffer`.
  Sink(char* buffer, size_t capacity)
      : Sink(buffer, capacity, nullptr, capacity, capacity) {}

  // Keeps the first `keep` bytes of the text: those before `hold_from` in
  // `buffer` of `size` bytes, handed to `writer` (if any) whenever it is
  // full; the others wait in held_ for the caller.
  Sink(char* buffer, size_t size, PieceWriter writer, size_t keep,
       size_t hold_from)
      : buffer_(buffer),
        size_(size),
        writer_(writer),
        keep_(keep),
        hold_from_(hold_from) {}

  void Put(char c) {
    if (length_ < hold_from_) {
      Store(c);
    } else if (length_ < keep_) {
      held_[length_ - hold_from_] = c;
    }
    ++length_;
  }

  void Put(const char* text, size_t count) {
    for (size_t i = 0; i < count; ++i) Put(text[i]);
  }

  // Padding past what is kept is only counted, so a wide field costs no
  // time.
  void Fill(char c, size_t count) {
    size_t i = 0;
    for (; i < count && length_ < keep_; ++i) Put(c);
    length_ += count - i;
  }

  // Adds `c` to the buffer itself, after handing it over if it is full.
  void Store(char c) {
    if (used_ == size_ && writer_ != nullptr) Hand();
    if (used_ < size_) buffer_[used_++] = c;
  }

  void Store(const char* text, size_t count) {
    for (size_t i = 0; i < count; ++i) Store(text[i]);
  }

  // Stores the held bytes of the text before `end`.
  void StoreHeld(size_t end) {
    for (size_t i = hold_from_; i < end; ++i) Store(Held(i));
  }

  // The byte at `index` of the text, one of those held back.
  char Held(size_t index) const { return held_[index - hold_from_]; }

  // Gives what the buffer holds to the writer.
  void Hand() {
    if (writer_ == nullptr || used_ == 0) return;
    writer_(buffer_, used_);
    handed_ += used_;
    used_ = 0;
  }

  size_t length() const { return length_; }
  // Bytes stored so far, handed over or still in the buffer.
  size_t stored() const { return handed_ + used_; }
  bool overflowed() const { return length_ > keep_; }

 private:
  char* buffer_;
  size_t size_;
  PieceWriter writer_;
  size_t keep_;
  size_t hold_from_;
  char held_[kHeldBytes] = {};
  size_t used_ = 0;
  size_t handed_ = 0;
  size_t length_ = 0;
};

// A va_list in a struct can be passed by pointer and read on by the caller,
// which a bare va_list (an array type here) cannot portably.
struct ArgList {
  va_list values;
};

template <typename T>
T Next(ArgList* args) {
  return va_arg(args->values, T);
}

// The argument's type, as the length modifier names it. ll, z, j and t all
// name 64-bit integers on x86-64, the one platform here, and so does l; l
// stands apart only because "%lf" is a double.
enum class Length {
  kNone,
  kChar,
  kShort,
  kLong,
  kWide,
  kLongDouble,
};

static_assert(sizeof(long) == 8 && sizeof(long long) == 8 &&
                  sizeof(size_t) == 8 && sizeof(intmax_t) == 8 &&
                  sizeof(ptrdiff_t) == 8,
              "l, ll, z, j and t are read as one 64-bit type");

// The two-letter modifiers come before the one-letter ones they start with.
struct LengthModifier {
  char text[3];
  Length length;
};

constexpr LengthModifier kLengthModifiers[] = {
    {"hh", Length::kChar}, {"h", Length::kShort},      {"ll", Length::kWide},
    {"l", Length::kLong},  {"z", Length::kWide},       {"j", Length::kWide},
    {"t", Length::kWide},  {"L", Length::kLongDouble},
};

// One directive, as written between '%' and its conversion.
struct Directive {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool width_from_arg = false;
  bool precision_from_arg = false;
  bool has_precision = false;
  size_t width = 0;
  size_t precision = 0;
  Length length = Length::kNone;
  char conversion = '\0';
};

// What a conversion does with its argument. The dropped kinds are written
// literally, but their argument is read so that later ones stay in place.
enum class Kind {
  kSigned,
  kUnsigned,
  kPointer,
  kString,
  kChar,
  kPercent,
  kDropFloat,
  kDropCount,
  kLiteral,
};

// printf's conversions; any other is written literally.
struct Conversion {
  char conversion;
  Kind kind;
};

constexpr Conversion kConversions[] = {
    {'d', Kind::kSigned},    {'i', Kind::kSigned},    {'u', Kind::kUnsigned},
    {'o', Kind::kUnsigned},  {'x', Kind::kUnsigned},  {'X', Kind::kUnsigned},
    {'p', Kind::kPointer},   {'s', Kind::kString},    {'c', Kind::kChar},
    {'%', Kind::kPercent},   {'a', Kind::kDropFloat}, {'A', Kind::kDropFloat},
    {'e', Kind::kDropFloat}, {'E', Kind::kDropFloat}, {'f', Kind::kDropFloat},
    {'F', Kind::kDropFloat}, {'g', Kind::kDropFloat}, {'G', Kind::kDropFloat},
    {'n', Kind::kDropCount},
};

struct Flag {
  char flag;
  bool Directive::*member;
};

constexpr Flag kFlags[] = {
    {'-', &Directive::left},      {'0', &Directive::zero},
    {'+', &Directive::plus},      {' ', &Directive::space},
    {'#', &Directive::alternate},
};

// The member that the flag `c` sets, or null when `c` is no flag.
bool Directive::*FlagOf(char c) {
  const Flag* entry = std::find_if(std::begin(kFlags), std::end(kFlags),
                                   [c](const Flag& e) { return e.flag == c; });
  return entry == std::end(kFlags) ? nullptr : entry->member;
}

const char* ParseNumber(const char* p, size_t* value) {
  size_t number = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    number = number * 10 + static_cast<size_t>(*p - '0');
    if (number > kMaxField) number = kMaxField;
  }
  *value = number;
  return p;
}

const char* ParseField(const char* p, size_t* value, bool* from_arg) {
  if (*p == '*') {
    *from_arg = true;
    return p + 1;
  }
  return ParseNumber(p, value);
}

// How many bytes of `p` the modifier `text` covers: its length, or 0.
size_t Matched(const char* p, const char* text) {
  size_t n = 0;
  for (; text[n] != '\0'; ++n) {
    if (p[n] != text[n]) return 0;
  }
  return n;
}

const char* ParseLength(const char* p, Length* length) {
  for (const LengthModifier& modifier : kLengthModifiers) {
    const size_t size = Matched(p, modifier.text);
    if (size != 0) {
      *length = modifier.length;
      return p + size;
    }
  }
  return p;
}

// Parses the directive that follows a '%'; returns where the format goes
// on. A format that ends inside it leaves the conversion '\0'.
const char* ParseDirective(const char* p, Directive* directive) {
  for (bool Directive::*flag = FlagOf(*p); flag != nullptr;
       flag = FlagOf(*++p)) {
    directive->*flag = true;
  }
  p = ParseField(p, &directive->width, &directive->width_from_arg);
  if (*p == '.') {
    directive->has_precision = true;
    p = ParseField(p + 1, &directive->precision,
                   &directive->precision_from_arg);
  }
  p = ParseLength(p, &directive->length);
  directive->conversion = *p;
  return *p == '\0' ? p : p + 1;
}

// The lengths that printf defines for each kind.
bool TakesLength(Kind kind, Length length) {
  switch (kind) {
    case Kind::kSigned:
    case Kind::kUnsigned:
    case Kind::kDropCount:
      return length != Length::kLongDouble;
    case Kind::kDropFloat:
      return length == Length::kNone || length == Length::kLong ||
             length == Length::kLongDouble;
    default:
      return length == Length::kNone;
  }
}

// A conversion that printf does not define, or not with this length, is
// written literally and reads no argument.
Kind KindOf(const Directive& directive) {
  const char conversion = directive.conversion;
  const Conversion* entry = std::find_if(
      std::begin(kConversions), std::end(kConversions),
      [conversion](const Conversion& e) { return e.conversion == conversion; });
  if (entry == std::end(kConversions)) return Kind::kLiteral;
  return TakesLength(entry->kind, directive.length) ? entry->kind
                                                    : Kind::kLiteral;
}

unsigned long long Magnitude(long long value) {
  return value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                   : static_cast<unsigned long long>(value);
}

void ReadStarFields(ArgList* args, Directive* directive) {
  if (directive->width_from_arg) {
    const int width = Next<int>(args);
    // A negative width is a '-' flag and a positive width.
    if (width < 0) directive->left = true;
    directive->width = static_cast<size_t>(Magnitude(width));
  }
  if (directive->precision_from_arg) {
    const int precision = Next<int>(args);
    // A negative precision is taken as if it were omitted.
    directive->has_precision = precision >= 0;
    directive->precision = precision >= 0 ? static_cast<size_t>(precision) : 0;
  }
}

// hh and h arrive promoted to int and keep only their own bits.
long long ReadSigned(Length length, ArgList* args) {
  switch (length) {
    case Length::kChar:
      return static_cast<signed char>(Next<int>(args));
    case Length::kShort:
      return static_cast<short>(Next<int>(args));
    case Length::kLong:
    case Length::kWide:
      return Next<long long>(args);
    default:
      return Next<int>(args);
  }
}

unsigned long long ReadUnsigned(Length length, ArgList* args) {
  switch (length) {
    case Length::kChar:
      return static_cast<unsigned char>(Next<unsigned>(args));
    case Length::kShort:
      return static_cast<unsigned short>(Next<unsigned>(args));
    case Length::kLong:
    case Length::kWide:
      return Next<unsigned long long>(args);
    default:
      return Next<unsigned>(args);
  }
}

void DropFloat(Length length, ArgList* args) {
  if (length == Length::kLongDouble) {
    Next<long double>(args);
  } else {
    Next<double>(args);
  }
}

unsigned BaseOf(char conversion) {
  switch (conversion) {
    case 'o':
      return 8;
    case 'x':
    case 'X':
      return 16;
    default:
      return 10;
  }
}

// An integer's digits, kept at the end of `text`.
struct Digits {
  char text[kMaxDigits];
  size_t count;
  const char* first() const { return text + kMaxDigits - count; }
};

Digits DigitsOf(unsigned long long value, const Directive& directive) {
  Digits digits{{}, 0};
  // printf writes no digit for a zero at precision 0.
  if (value == 0 && directive.has_precision && directive.precision == 0) {
    return digits;
  }
  const char* symbols =
      directive.conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  const unsigned base = BaseOf(directive.conversion);
  do {
    ++digits.count;
    digits.text[kMaxDigits - digits.count] = symbols[value % base];
    value /= base;
  } while (value != 0);
  return digits;
}

// What goes before the digits: a sign, or "0x" for '#'.
struct Prefix {
  char text[2];
  size_t size;
};

Prefix PrefixOf(const Directive& directive, bool negative,
                unsigned long long value) {
  const bool is_signed =
      directive.conversion == 'd' || directive.conversion == 'i';
  if (negative) return {{'-', '\0'}, 1};
  if (is_signed && directive.plus) return {{'+', '\0'}, 1};
  if (is_signed && directive.space) return {{' ', '\0'}, 1};
  const bool is_hex =
      directive.conversion == 'x' || directive.conversion == 'X';
  if (is_hex && directive.alternate && value != 0) {
    return {{'0', directive.conversion}, 2};
  }
  return {{'\0', '\0'}, 0};
}

// The zeros that the precision asks for. '#' with 'o' asks for a leading 0,
// which those zeros or the digits themselves may already give.
size_t PrecisionZeros(const Directive& directive, const Digits& digits) {
  const size_t zeros =
      directive.has_precision && directive.precision > digits.count
          ? directive.precision - digits.count
          : 0;
  const bool starts_with_zero =
      zeros > 0 || (digits.count > 0 && digits.first()[0] == '0');
  if (directive.alternate && directive.conversion == 'o' && !starts_with_zero) {
    return 1;
  }
  return zeros;
}

// The '0' flag fills the width with zeros unless '-' or a precision is given.
size_t WidthZeros(const Directive& directive, size_t size) {
  const bool fills =
      directive.zero && !directive.left && !directive.has_precision;
  return fills && directive.width > size ? directive.width - size : 0;
}

size_t Padding(const Directive& directive, size_t size) {
  return directive.width > size ? directive.width - size : 0;
}

void PutInteger(Sink* sink, const Directive& directive,
                unsigned long long magnitude, bool negative) {
  const Digits digits = DigitsOf(magnitude, directive);
  const Prefix prefix = PrefixOf(directive, negative, magnitude);
  size_t zeros = PrecisionZeros(directive, digits);
  zeros += WidthZeros(directive, prefix.size + zeros + digits.count);
  const size_t padding = Padding(directive, prefix.size + zeros + digits.count);
  if (!directive.left) sink->Fill(' ', padding);
  sink->Put(prefix.text, prefix.size);
  sink->Fill('0', zeros);
  sink->Put(digits.first(), digits.count);
  if (directive.left) sink->Fill(' ', padding);
}

void PutPadded(Sink* sink, const Directive& directive, const char* text,
               size_t size) {
  const size_t padding = Padding(directive, size);
  if (!directive.left) sink->Fill(' ', padding);
  sink->Put(text, size);
  if (directive.left) sink->Fill(' ', padding);
}

// Reads no further than `limit` bytes: a precision may bound a text that has
// no NUL of its own.
size_t BoundedLength(const char* text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length] != '\0') ++length;
  return length;
}

void PutString(Sink* sink, const Directive& directive, const char* text) {
  if (text == nullptr) text = "(null)";
  const size_t limit = directive.has_precision ? directive.precision : SIZE_MAX;
  PutPadded(sink, directive, text, BoundedLength(text, limit));
}

void PutPointer(Sink* sink, const Directive& directive, const void* pointer) {
  if (pointer == nullptr) {
    PutPadded(sink, directive, "(nil)", 5);  // as the C library writes it
    return;
  }
  Directive hex = directive;
  hex.conversion = 'x';
  hex.alternate = true;
  PutInteger(sink, hex, reinterpret_cast<uintptr_t>(pointer), false);
}

// Formats one directive; `start` is its '%', `end` where it stops.
void PutConversion(Sink* sink, Directive directive, const char* start,
                   const char* end, ArgList* args) {
  const Kind kind = KindOf(directive);
  if (kind != Kind::kLiteral) ReadStarFields(args, &directive);
  switch (kind) {
    case Kind::kSigned: {
      const long long value = ReadSigned(directive.length, args);
      PutInteger(sink, directive, Magnitude(value), value < 0);
      return;
    }
    case Kind::kUnsigned:
      PutInteger(sink, directive, ReadUnsigned(directive.length, args), false);
      return;
    case Kind::kPointer:
      PutPointer(sink, directive, Next<const void*>(args));
      return;
    case Kind::kString:
      PutString(sink, directive, Next<const char*>(args));
      return;
    case Kind::kChar: {
      const char c = static_cast<char>(Next<int>(args));
      PutPadded(sink, directive, &c, 1);
      return;
    }
    case Kind::kPercent:
      sink->Put('%');
      return;
    case Kind::kDropFloat:
      DropFloat(directive.length, args);
      break;
    case Kind::kDropCount:
      Next<void*>(args);
      break;
    case Kind::kLiteral:
      break;
  }
  sink->Put(start, static_cast<size_t>(end - start));
}

void AppendFormatted(Sink* sink, const char* format, ArgList* args) {
  if (format == nullptr) return;  // nothing to say is better than a fault
  const char* p = format;
  while (*p != '\0') {
    if (*p != '%') {
      sink->Put(*p++);
      continue;
    }
    Directive directive;
    const char* end = ParseDirective(p + 1, &directive);
    PutConversion(sink, directive, p, end, args);
    p = end;
  }
}

void AppendFormattedV(Sink* sink, const char* format, va_list args) {
  ArgList list;
  va_copy(list.values, args);
  AppendFormatted(sink, format, &list);
  va_end(list.values);
}

__attribute__((format(printf, 2, 3))) void Append(Sink* sink,
                                                  const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormattedV(sink, format, args);
  va_end(args);
}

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

bool IsUtf8Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A line of `capacity` bytes, newline included: its text is kept up to the
// byte before the newline, and the bytes that a cut may drop are held back.
Sink LineSink(char* buffer, size_t size, PieceWriter writer, size_t capacity) {
  const size_t keep = capacity - 1;
  return {buffer, size, writer, keep,
          keep > kHeldBytes ? keep - kHeldBytes : 0};
}

// Where a cut line's text ends: before the mark, and before the UTF-8
// character that the cut splits (a character has at most three
// continuation bytes).
size_t CutEnd(const Sink& sink, size_t capacity) {
  if (capacity <= kCutMarkSize) return 0;  // room for the mark's tail only
  size_t keep = capacity - kCutMarkSize;
  for (size_t i = 0; i < kMaxUtf8Continuations && keep > 0 &&
                     IsUtf8Continuation(sink.Held(keep));
       ++i) {
    --keep;
  }
  return keep;
}

// Ends the line, with its newline or, when it was cut, with the mark, and
// hands the last piece over. Returns the line's length.
size_t EndLine(Sink* sink, size_t capacity) {
  if (!sink->overflowed()) {
    sink->StoreHeld(sink->length());
    sink->Store('\n');
  } else {
    sink->StoreHeld(CutEnd(*sink, capacity));
    const size_t mark = capacity < kCutMarkSize ? capacity : kCutMarkSize;
    sink->Store(kCutMark + kCutMarkSize - mark, mark);
  }
  const size_t length = sink->stored();
  sink->Hand();
  return length;
}

// Formats RawLog's report into a line's sink.
void AppendLine(Sink* sink, LogSeverity severity, const char* file, int line,
                const char* format, va_list args) {
  Append(sink, "%s:%d: %s: ", file, line, SeverityName(severity));
  AppendFormattedV(sink, format, args);
}

}  // namespace

size_t FormatInto(char* buffer, size_t size, const char* format, va_list args) {
  Sink sink(buffer, size == 0 ? 0 : size - 1);
  AppendFormattedV(&sink, format, args);
  if (size != 0) buffer[sink.stored()] = '\0';
  return sink.length();
}

size_t FormatLine(char* buffer, size_t size, LogSeverity severity,
                  const char* file, int line, const char* format,
                  va_list args) {
  if (size == 0) return 0;
  const size_t capacity = size - 1;  // the line, newline included
  size_t length = 0;
  if (capacity != 0) {
    Sink sink = LineSink(buffer, capacity, nullptr, capacity);
    AppendLine(&sink, severity, file, line, format, args);
    length = EndLine(&sink, capacity);
  }
  buffer[length] = '\0';
  return length;
}

size_t WriteLineInPieces(char* buffer, size_t size, PieceWriter writer,
                         size_t capacity, LogSeverity severity,
                         const char* file, int line, const char* format,
                         va_list args) {
  if (capacity == 0 || size == 0) return 0;
  Sink sink = LineSink(buffer, size, writer, capacity);
  AppendLine(&sink, severity, file, line, format, args);
  return EndLine(&sink, capacity);
}

}  // namespace raw_logging_internal
}  // namespace zarnet
