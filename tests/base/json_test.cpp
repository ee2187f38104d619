/*
 * Checks the JSON reader and writer: string escaping, compact and indented output, the two parse
 * modes, duplicate keys, UTF-8 repair, number kinds, nesting depth, case-insensitive field lookup
 * and typed decoding of strings and string lists.
 */
#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/json_write.h"

namespace valdorn::base {
namespace {

TEST(JsonWriter, StringEscapes) {
  static const struct {
    std::string in, want;
  } cases[] = {
      {"plain 中文", R"("plain 中文")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\n\r\t\b\f\\", R"("\n\r\t\b\f\\")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff" "b\xE4\xB8", R"("a\ufffdb\ufffd\ufffd")"},
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Builds one document that uses every writer call, including empty containers, so both layouts are
// checked against the same input.
void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("code");
  w.Int(-200);
  w.Key("list");
  w.Strings({"a", "b"});
  w.Key("empty");
  w.Strings({});
  w.Key("obj");
  w.BeginObject();
  w.EndObject();
  w.Key("nested");
  w.BeginArray();
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("none");
  w.Null();
  w.EndObject();
  w.EndArray();
  w.EndObject();
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  JsonWriter compact;
  WriteSample(compact);
  EXPECT_EQ(compact.str(),
            R"({"code":-200,"list":["a","b"],"empty":[],"obj":{},"nested":[{"ok":true,"none":null}]})");
  JsonWriter indented(JsonWriter::Style::Indented);
  WriteSample(indented);
  // In the indented style, empty arrays and objects stay on one line as [] and {}. Members use ":
  // " and two spaces per level, and no newline follows the closing brace.
  EXPECT_EQ(indented.str(),
            "{\n"
            "  \"code\": -200,\n"
            "  \"list\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"nested\": [\n"
            "    {\n"
            "      \"ok\": true,\n"
            "      \"none\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

// FirstValue parses one value and ignores what follows. Input holding nothing but white space
// reports EOF, while input cut off inside a value reports unexpected EOF.
TEST(ParseJson, FirstValueRules) {
  static const struct {
    std::string in;
    bool ok;
    std::string err;  // exact text when given
  } cases[] = {
      {"", false, "EOF"},
      {" \r\n\t", false, "EOF"},
      {"{", false, "unexpected EOF"},
      {"{\"text\": \"ab", false, "unexpected EOF"},
      {"[1, 2", false, "unexpected EOF"},
      {"{} trailing garbage", true, ""},
      {"null", true, ""},
      {"}", false, ""},
      {"\xEF\xBB\xBF{}", false, ""},  // a byte-order mark is not white space
  };
  for (const auto& c : cases) {
    auto v = ParseJson(c.in, JsonMode::FirstValue);
    EXPECT_EQ(v.has_value(), c.ok) << c.in;
    if (!c.ok && !c.err.empty() && !v) {
      EXPECT_EQ(v.error().message, c.err) << c.in;
    }
  }
}

// WholeDocument allows only white space after the value, so a second value or stray text fails,
// and so does empty input.
TEST(ParseJson, WholeDocumentRefusesTrailingData) {
  EXPECT_TRUE(ParseJson("[1] \n", JsonMode::WholeDocument).has_value());
  EXPECT_FALSE(ParseJson("[1] [2]", JsonMode::WholeDocument).has_value());
  EXPECT_FALSE(ParseJson("{}x", JsonMode::WholeDocument).has_value());
  EXPECT_FALSE(ParseJson("", JsonMode::WholeDocument).has_value());
}

// Members are kept as an ordered list, so duplicates and case variants all survive. A surrogate
// pair joins into one character, and an invalid byte inside a string becomes U+FFFD instead of
// failing the parse.
TEST(ParseJson, TreeKeepsDuplicatesInOrderAndRepairsUtf8) {
  auto v = ParseJson(R"({"text":"a","Text":"b","text":"c\ud83d\ude00","k":"x)" "\xff" R"("})",
                     JsonMode::FirstValue);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[1].first, "Text");
  EXPECT_EQ(v->members[2].second.str, "c😀");
  EXPECT_EQ(v->members[3].second.str, "x\uFFFD");
}

// Integers that fit int64 are Int, while one past the int64 maximum becomes Uint. Any fraction or
// exponent gives Double, even for a whole value like 1e3.
TEST(ParseJson, Numbers) {
  auto v = ParseJson("[1, -2, 9223372036854775808, 1.5, 1e3]", JsonMode::WholeDocument);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->items[0].kind, JsonValue::Kind::Int);
  EXPECT_EQ(v->items[1].i64, -2);
  EXPECT_EQ(v->items[2].kind, JsonValue::Kind::Uint);
  EXPECT_EQ(v->items[3].kind, JsonValue::Kind::Double);
  EXPECT_EQ(v->items[4].kind, JsonValue::Kind::Double);
}

// Two hundred thousand open brackets must fail with an error rather than exhaust the stack, while
// 500 nested levels still parse, so the depth limit lies between them.
TEST(ParseJson, DeepNestingIsRefusedNotRecursed) {
  std::string deep(200000, '[');
  EXPECT_FALSE(ParseJson(deep, JsonMode::FirstValue).has_value());
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(ParseJson(ok, JsonMode::WholeDocument).has_value());
}

// An exact match wins before a case-insensitive one, and the whole name must match. So WORD finds
// word rather than Word2, Level finds level rather than levels, and an unknown name gives -1.
TEST(JsonFieldIndex, ExactBeforeCaseInsensitive) {
  static constexpr std::string_view names[] = {"word", "Word2", "level", "levels"};
  EXPECT_EQ(JsonFieldIndex("word", names), 0);
  EXPECT_EQ(JsonFieldIndex("WORD", names), 0);
  EXPECT_EQ(JsonFieldIndex("LEVELS", names), 3);
  EXPECT_EQ(JsonFieldIndex("Level", names), 2);
  EXPECT_EQ(JsonFieldIndex("remarks", names), -1);
}

// A null value leaves the target untouched and a wrong type fails. In a string list a null item
// becomes an empty string, while any non-string item fails the whole list.
TEST(DecodeJson, TypeRules) {
  auto doc = ParseJson(R"({"s":"x","n":5,"l":["a",null],"bad":["a",1]})", JsonMode::WholeDocument);
  ASSERT_TRUE(doc.has_value());
  std::string s = "keep";
  EXPECT_TRUE(DecodeJsonString(JsonValue{}, "s", s).has_value());
  EXPECT_EQ(s, "keep");  // null leaves the field as it was
  EXPECT_TRUE(DecodeJsonString(doc->members[0].second, "s", s).has_value());
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(DecodeJsonString(doc->members[1].second, "n", s).has_value());
  std::vector<std::string> list;
  EXPECT_TRUE(DecodeJsonStringList(doc->members[2].second, "l", list).has_value());
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(DecodeJsonStringList(doc->members[3].second, "bad", list).has_value());
  EXPECT_FALSE(DecodeJsonStringList(doc->members[0].second, "s", list).has_value());
}

}  // namespace
}  // namespace valdorn::base
