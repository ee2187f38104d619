/*
 * Checks the request helpers in table form. It covers which strings parsePositiveInt accepts as a
 * positive int64 and how trimPrefixPath strips a prefix and surrounding blanks. It also covers how
 * decodeEntry and decodeCheckRequest read JSON bodies, including case-folded keys, nulls, trailing
 * data and the exact end-of-input messages.
 */
#include "api/helpers.h"

#include <gtest/gtest.h>

#include "api/decode.h"

namespace valdorn::api {
namespace {

// Zero can mark a refusal because zero itself is refused. The table covers signs, leading zeros,
// blanks, exponents, a non-ASCII digit and both ends of the int64 range, where one past the
// maximum is refused.
TEST(ParsePositiveInt, Table) {
  static const struct {
    const char* in;
    int64_t want;  // 0: refused
  } cases[] = {
      {"5", 5},  {"+5", 5},         {"0005", 5}, {"9223372036854775807", 9223372036854775807},
      {"0", 0},  {"-3", 0},         {"", 0},     {" 5", 0},
      {"5 ", 0}, {"x", 0},          {"1e3", 0},  {"9223372036854775808", 0},
      {"+", 0},  {"-0", 0},         {"５", 0},   {"-9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    auto r = parsePositiveInt(c.in);
    EXPECT_EQ(r.has_value(), c.want != 0) << c.in;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(TrimPrefixPath, DropsPrefixThenTrims) {
  EXPECT_EQ(trimPrefixPath("/words/ 大雷 ", "/words/"), "大雷");
  EXPECT_EQ(trimPrefixPath("/words/", "/words/"), "");
  EXPECT_EQ(trimPrefixPath(" /other ", "/words/"), "/other");
  EXPECT_EQ(trimPrefixPath("/words/a/b", "/words/"), "a/b");
}

TEST(DecodeEntry, RequestRules) {
  // Only the first value counts, so the trailing junk is ignored. Keys match case-insensitively, a
  // null list item becomes an empty string and a null remarks stays empty. The "level" member is
  // ignored rather than taken as levels.
  auto ok = decodeEntry(R"({"WORD": "x", "levels": ["a", null], "Remarks": null, "level": "ignored"} junk)");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (matcher::Entry{"x", {"a", ""}, {}}));
  EXPECT_TRUE(decodeEntry("null").has_value());
  for (const char* bad : {R"({"word": "x", "levels": "High"})", R"({"word": 1})", R"(["x"])", "7",
                          R"({"remarks": [1]})"}) {
    EXPECT_FALSE(decodeEntry(bad).has_value()) << bad;
  }
  // An empty body gives "EOF", while one cut off inside a value gives "unexpected EOF".
  EXPECT_EQ(decodeEntry("").error().message, "EOF");
  EXPECT_EQ(decodeEntry(R"({"word": )").error().message, "unexpected EOF");
}

// Keys are compared without case, so "Text" overwrites "text" and the last duplicate wins.
TEST(DecodeCheckRequest, LaterDuplicateWinsWhateverTheCase) {
  auto r = decodeCheckRequest(R"({"text": "a", "Text": "b", "text": "c"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Text, "c");
  auto n = decodeCheckRequest(R"({"text": "a", "text": null})");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Text, "a") << "null leaves the member as it was";
  EXPECT_FALSE(decodeCheckRequest(R"({"text": ["a"]})").has_value());
}

}  // namespace
}  // namespace valdorn::api
