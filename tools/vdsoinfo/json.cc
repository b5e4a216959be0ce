/*
 * Builds JSON text in memory and keeps it valid UTF-8 whatever bytes come in. One decoder, which
 * measures the sequence at the front of the text, serves both the validity test and the string
 * escaper, so the two agree on what is malformed. The writer places commas by itself from one flag
 * per open container and a flag for a pending key; the value methods go through BeforeValue before
 * they append.
 */
#include "tools/vdsoinfo/json.h"

#include <cinttypes>
#include <cstdio>

namespace zarnet {
namespace vdsoinfo {

namespace {

bool InRange(unsigned char byte, unsigned low, unsigned high) {
  return byte >= low && byte <= high;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or
// 0 when its first byte does not begin one. The second byte's range is what
// rules out overlong forms, surrogates and code points above U+10FFFF.
size_t Utf8SequenceLength(std::string_view text) {
  // Reads the first byte unchecked, so callers pass non-empty text.
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned low = 0x80;  // The second byte's range.
  unsigned high = 0xbf;
  if (InRange(lead, 0xc2, 0xdf)) {
    length = 2;
  } else if (InRange(lead, 0xe0, 0xef)) {
    length = 3;
    // Shorter forms exist below a0: e0 80 af would spell '/', which takes one byte.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (InRange(lead, 0xf0, 0xf4)) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (!InRange(static_cast<unsigned char>(text[1]), low, high)) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!InRange(static_cast<unsigned char>(text[i]), 0x80, 0xbf)) return 0;
  }
  return length;
}

void AppendHexByte(unsigned char byte, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back(kHex[byte >> 4]);
  out->push_back(kHex[byte & 0xf]);
}

// What JSON requires escaped, and DEL, which terminals act on.
void AppendEscapedAscii(char c, std::string* out) {
  const auto byte = static_cast<unsigned char>(c);
  if (c == '"' || c == '\\') {
    out->push_back('\\');
    out->push_back(c);
  } else if (byte < 0x20 || byte == 0x7f) {
    out->append("\\u00");
    AppendHexByte(byte, out);
  } else {
    out->push_back(c);
  }
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t length = Utf8SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

void AppendJsonString(std::string_view text, std::string* out) {
  static const char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD
  out->push_back('"');
  while (!text.empty()) {
    const size_t length = Utf8SequenceLength(text);
    if (length == 1) {
      AppendEscapedAscii(text[0], out);
    } else if (length > 1) {
      out->append(text.substr(0, length));
    } else {
      out->append(kReplacement);
    }
    // Skipping one byte after a replacement lets a valid sequence behind the bad byte still be
    // read.
    text.remove_prefix(length == 0 ? 1 : length);
  }
  out->push_back('"');
}

// Separates siblings. A value after a key takes no comma, as Key has already placed it; otherwise
// the innermost container's flag decides, so [1,2] gets its comma only before 2. At the top level
// nothing is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_members_.empty()) {
    if (has_members_.back()) text_.push_back(',');
    has_members_.back() = true;
  }
}

JsonWriter& JsonWriter::Open(char bracket) {
  BeforeValue();
  text_.push_back(bracket);
  has_members_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::Close(char bracket) {
  // Needs an open container: pop_back on an empty vector is undefined.
  has_members_.pop_back();
  text_.push_back(bracket);
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(key, &text_);
  text_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(value, &text_);
  return *this;
}

JsonWriter& JsonWriter::Text(std::string_view key, std::string_view value) {
  Key(key).String(value);
  if (IsValidUtf8(value)) return *this;
  std::string bytes;
  for (const char c : value) {
    AppendHexByte(static_cast<unsigned char>(c), &bytes);
  }
  return Key(std::string(key) + "_hex").String(bytes);
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  text_ += "null";
  return *this;
}

void JsonWriter::Flush(std::FILE* out) {
  (void)std::fwrite(text_.data(), 1, text_.size(), out);
  // Only text is dropped; the nesting flags stay, so the next member still gets its comma.
  text_.clear();
}

JsonWriter& JsonWriter::Hex(uint64_t value) {
  char digits[24];
  std::snprintf(digits, sizeof(digits), "0x%" PRIx64, value);
  // String adds the quotes; 16 digits, 0x and the NUL need 19 of the 24 bytes.
  return String(digits);
}

}  // namespace vdsoinfo
}  // namespace zarnet
