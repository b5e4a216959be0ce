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

// Appends `text` as a JSON string literal. Bytes that are not printable
// ASCII become \u00XX escapes (as Latin-1 code points), so the output is
// valid JSON for any bytes a file may hold.
void AppendJsonString(std::string_view text, std::string* out);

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
