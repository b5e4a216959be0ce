// A small JSON writer for the tool's --json output.
#ifndef ZARNET_TOOLS_VDSOINFO_JSON_H_
#define ZARNET_TOOLS_VDSOINFO_JSON_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zarnet {
namespace vdsoinfo {

// Appends `text` as a JSON string literal. Valid UTF-8 passes through as
// it is, except for what JSON requires escaped (" \ and the controls below
// 0x20) and DEL; each byte that does not belong to a well-formed UTF-8
// sequence becomes U+FFFD, so the output is valid UTF-8 JSON for any bytes.
void AppendJsonString(std::string_view text, std::string* out);

bool IsValidUtf8(std::string_view text);

// Writes a document into a string; the caller nests Begin/End calls and
// gives every member of an object a Key first.
class JsonWriter {
 public:
  JsonWriter& BeginObject() { return Open('{'); }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray() { return Open('['); }
  JsonWriter& EndArray() { return Close(']'); }
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  // A member holding text from an image or the command line, which may be
  // any bytes: "key" with the text as String gives it and, only when it is
  // not valid UTF-8, "key_hex" with its exact bytes as lowercase hex pairs.
  JsonWriter& Text(std::string_view key, std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // An address as a "0x..." string: JSON numbers lose bits above 2^53.
  JsonWriter& Hex(uint64_t value);

  // The text written since the last Flush.
  const std::string& text() const { return text_; }
  // Writes the text so far to `out` and forgets it, so that a long document
  // need not be held in memory.
  void Flush(std::FILE* out);

 private:
  JsonWriter& Open(char bracket);
  JsonWriter& Close(char bracket);
  void BeforeValue();

  std::string text_;
  std::vector<bool> has_members_;  // Per open container.
  bool after_key_ = false;
};

}  // namespace vdsoinfo
}  // namespace zarnet

#endif  // ZARNET_TOOLS_VDSOINFO_JSON_H_
