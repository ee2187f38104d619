// The JSON writer: exact bytes, because clients and files depend on them.
//
// Strings escape '"' and '\\'; \n \r \t \b \f; other controls as \u00xx
// (lower-case hex); '<' '>' '&' as \u003c \u003e \u0026; U+2028 and U+2029;
// every invalid UTF-8 byte as \ufffd; all other text, Chinese included, as
// plain UTF-8. Compact output has no spaces at all. Indented output puts
// each member or element on its own line, two spaces per level, a space
// after each colon, and writes empty arrays and objects as [] and {}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace valdorn::base {

// Appends s as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  enum class Style { Compact, Indented };
  explicit JsonWriter(Style style = Style::Compact) : indented_(style == Style::Indented) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  // An array of strings in one call.
  void Strings(const std::vector<std::string>& list);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline(size_t depth);
  void Close(char bracket);

  std::string out_;
  bool indented_;
  bool afterKey_ = false;
  std::vector<bool> hasItems_;  // per open container: has it an element yet?
};

}  // namespace valdorn::base
