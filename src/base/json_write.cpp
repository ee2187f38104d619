/*
 * AppendJsonString copies runs of bytes that need no escaping with one append each, and breaks a
 * run only at a byte or character that must be escaped. JsonWriter builds its output in one
 * string. Every value method first calls BeforeValue, which adds the comma and, when indented, the
 * line break, using a stack of "has an element yet" flags, one per open container. Key sets
 * afterKey_ so the value that follows goes straight after the colon. Callers must balance Begin
 * and End calls and write a Key before each object member.
 */
#include "base/json_write.h"

#include <fmt/format.h>

#include "base/text.h"

namespace valdorn::base {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // start of bytes that need no escaping
  auto flush = [&](const unsigned char* upto) {
    out.append(reinterpret_cast<const char*>(run), size_t(upto - run));
  };
  while (p < end) {
    const unsigned char b = *p;
    if (b >= 0x80) {
      const unsigned char* before = p;
      char32_t c = DecodeRune(p, end);
      // Only a replacement produced after advancing a single byte marks an invalid byte. A literal
      // U+FFFD in the input is three bytes and stays in the run.
      if (c == kReplacementChar && p - before == 1) {
        flush(before);
        out.append("\\ufffd");
        run = p;
      } else if (c == 0x2028 || c == 0x2029) {
        flush(before);
        out.append(c == 0x2028 ? "\\u2028" : "\\u2029");
        run = p;
      }
      continue;
    }
    const char* esc = nullptr;
    switch (b) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '<': esc = "\\u003c"; break;
      case '>': esc = "\\u003e"; break;
      case '&': esc = "\\u0026"; break;
      default: break;
    }
    // Printable ASCII without a special meaning stays in the run.
    if (esc == nullptr && b >= 0x20) {
      ++p;
      continue;
    }
    flush(p);
    if (esc != nullptr) {
      out.append(esc);
    } else {
      out.append("\\u00");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
    run = ++p;
  }
  flush(p);
  out.push_back('"');
}

void JsonWriter::Newline(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // A top-level value needs no separator. Inside a container, the first element finds false and
  // gets no comma; later elements get one.
  if (hasItems_.empty()) return;
  if (hasItems_.back()) out_.push_back(',');
  hasItems_.back() = true;
  // The depth is the number of open containers, so an element sits one level deeper than its
  // bracket.
  if (indented_) Newline(hasItems_.size());
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  hasItems_.push_back(false);
}

void JsonWriter::Close(char bracket) {
  // An empty container gets no line break, which gives [] and {}.
  if (indented_ && hasItems_.back()) Newline(hasItems_.size() - 1);
  hasItems_.pop_back();
  out_.push_back(bracket);
}

void JsonWriter::EndObject() { Close('}'); }

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  hasItems_.push_back(false);
}

void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendJsonString(out_, name);
  out_.push_back(':');
  if (indented_) out_.push_back(' ');
  afterKey_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_.append(v ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

void JsonWriter::Strings(const std::vector<std::string>& list) {
  BeginArray();
  for (const auto& s : list) String(s);
  EndArray();
}

}  // namespace valdorn::base
