/*
 * Tests of the word-list loader. parseEntries accepts either a bare array or an object with a
 * "words" member, applies the field rules and a default level, and prefixes decoder failures
 * according to the top-level shape. ValidateEntries rejects a variant that appears twice after
 * splitting, optionally comparing folded case. LoadEntries reads, parses and validates a file,
 * wrapping each stage's error, while SaveEntries writes canonical indented JSON through a
 * temporary file that is renamed into place.
 */
#include "matcher/loader.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace valdorn::matcher {
namespace {

using Strings = std::vector<std::string>;
using testing::ReadAll;
using testing::TempDir;

// Parses with the given default level and reports a decoder error as a test failure instead of
// aborting; it returns an empty list so the caller can keep going.
std::vector<Entry> MustParse(std::string_view content, const std::string& def = "Low") {
  auto r = parseEntries(content, def);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : std::vector<Entry>{};
}

TEST(ParseEntries, EmptyForms) {
  // Blank input, an empty array or object, a null document and a null words member all yield no
  // entries, and U+3000 alone counts as blank.
  for (const char* in : {"", "  \n", "\u3000", "[]", "{}", "null", "{\"words\": null}", " [ ] "}) {
    EXPECT_TRUE(MustParse(in).empty()) << in;
  }
}

TEST(ParseEntries, FieldRules) {
  // A levels string is split on either comma, but a levels array keeps its elements whole; an
  // empty levels string falls back to level, while a list that is blank after trimming stays
  // empty. Keys match in any case, null array elements are dropped, and a later duplicate key wins
  // unless it is null.
  static const struct {
    std::string json;
    Entry want;
  } cases[] = {
      {R"({"word": "x", "levels": "High，Politics"})", {"x", {"High", "Politics"}, {}}},
      {R"({"word": "x", "levels": ["High，Politics"]})", {"x", {"High，Politics"}, {}}},
      {R"({"word": "x", "levels": "", "level": "High"})", {"x", {"High"}, {}}},
      {R"({"word": "x", "levels": [" "], "level": "High"})", {"x", {}, {}}},
      {R"({"word": "x"})", {"x", {"Low"}, {}}},
      {R"({"word": "x", "remarks": "a, b"})", {"x", {"Low"}, {"a", "b"}}},
      {R"({"word": "x", "remarks": ["a, b"]})", {"x", {"Low"}, {"a, b"}}},
      {R"({"Word": " 大雷 ，小雷 ", "LEVELS": null, "Level": ["M", null]})", {"大雷,小雷", {"M"}, {}}},
      {R"({"word": "a", "word": "b", "unknown": {"deep": [1]}})", {"b", {"Low"}, {}}},
      {R"({"word": "a", "word": null})", {"a", {"Low"}, {}}},  // null leaves the word as it was
  };
  // Each record is wrapped in an array, so the array shape is what gets parsed.
  for (const auto& c : cases) {
    auto got = MustParse("[" + c.json + "]");
    ASSERT_EQ(got.size(), 1u) << c.json;
    EXPECT_EQ(got[0], c.want) << c.json;
  }
}

// Null records and records whose word is null or only blanks and commas are dropped; the rest keep
// their file order, and unknown top-level members are ignored.
TEST(ParseEntries, DropsBlankRecordsAndKeepsFileOrder) {
  auto got = MustParse(R"({"words": [{"word": "b"}, null, {"word": null}, {"word": " ,， "}, {"word": "a"}],
                          "other": 1})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Word, "b");
  EXPECT_EQ(got[1].Word, "a");
}

TEST(ParseEntries, DefaultLevelAsGiven) {
  EXPECT_EQ(MustParse(R"([{"word": "x"}])", "Medium")[0].Levels, Strings{"Medium"});
}

// The prefix follows the first value's shape: an array gets the array prefix even when trailing
// data follows, and anything else gets the general one. The decoder's own detail must always come
// after the prefix.
TEST(ParseEntries, RefusedWithTheShapesMessage) {
  static const struct {
    std::string in, prefix;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "解析 JSON 词库失败: "},
      {"\"words\"", "解析 JSON 词库失败: "},
      {"42", "解析 JSON 词库失败: "},
      {"[\"x\"]", "解析 JSON 数组词库失败: "},
      {"[] []", "解析 JSON 数组词库失败: "},
      {"{} x", "解析 JSON 词库失败: "},
      {R"([{"word": "x", "levels": 5}])", "解析 JSON 数组词库失败: "},
      {R"({"words": [{"word": 5}]})", "解析 JSON 词库失败: "},
      {R"({"words": {"word": "x"}})", "解析 JSON 词库失败: "},
      {R"([{"word": "x", "remarks": [1]}])", "解析 JSON 数组词库失败: "},
      {R"([{"word": "x")", "解析 JSON 数组词库失败: "},
      {std::string(100000, '['), "解析 JSON 数组词库失败: "},
  };
  for (const auto& c : cases) {
    auto r = parseEntries(c.in, "Low");
    ASSERT_FALSE(r.has_value()) << c.in.substr(0, 40);
    // rfind starting at position 0 can only match at the start, so this checks for the prefix.
    EXPECT_EQ(r.error().message.rfind(c.prefix, 0), 0u) << r.error().message;
    EXPECT_GT(r.error().message.size(), c.prefix.size()) << "decoder detail missing";
  }
}

// Duplicates are found across the variants of different entries and within a single entry; the
// message names the entry seen first and then the second one.
TEST(ValidateEntries, DuplicateVariants) {
  const std::vector<Entry> list = {{"abc", {}, {}}, {"x,abc", {}, {}}};
  auto r = ValidateEntries(list, Options{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "展开后的敏感词 \"abc\" 重复，分别来自词条 \"abc\" 和 \"x,abc\"");

  auto same = ValidateEntries({{"a,a", {}, {}}}, Options{});
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error().message, "展开后的敏感词 \"a\" 重复，分别来自词条 \"a,a\" 和 \"a,a\"");

  const std::vector<Entry> cased = {{"ABC", {}, {}}, {"abc", {}, {}}};
  EXPECT_TRUE(ValidateEntries(cased, Options{}).has_value());
  // Setting the first option turns on folded comparison, so ABC and abc collide and the message
  // quotes the folded variant.
  auto ci = ValidateEntries(cased, Options{true, ""});
  ASSERT_FALSE(ci.has_value());
  EXPECT_EQ(ci.error().message, "展开后的敏感词 \"abc\" 重复，分别来自词条 \"ABC\" 和 \"abc\"");

  EXPECT_TRUE(ValidateEntries({}, Options{}).has_value());
  EXPECT_TRUE(ValidateEntries({{"ΣΑΣ", {}, {}}, {"σας", {}, {}}}, Options{true, ""}).has_value())
      << "ς has no simple lower-case mapping from Σ's fold";
}

// Read failures carry the open error text and validation failures get their own prefix, while
// parse errors keep the parser's prefix without further wrapping.
TEST(LoadEntries, ErrorsAreWrapped) {
  TempDir dir;
  auto missing = LoadEntries(dir.File("none.json"), Options{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "读取词库文件失败: open " + dir.File("none.json") + ": no such file or directory");

  auto dup = LoadEntries(dir.Write("dup.json", R"([{"word": "abc"}, {"word": "x,abc"}])"), Options{});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message,
            "词库内容无效: 展开后的敏感词 \"abc\" 重复，分别来自词条 \"abc\" 和 \"x,abc\"");

  auto bad = LoadEntries(dir.Write("bad.json", "[1]"), Options{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("解析 JSON 数组词库失败: ", 0), 0u);

  // A bare array of strings is not a list of records, so loading fails before validation is
  // reached.
  auto ci = LoadEntries(dir.Write("ci.json", R"(["ABC", "abc"])"), Options{});
  EXPECT_FALSE(ci.has_value());

  // No folding and an empty default level, which loading replaces with Low.
  auto ok = LoadEntries(dir.Write("ok.json", R"([{"word": "x"}])"), Options{false, ""});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0].Levels, Strings{"Low"}) << "an empty default level means Low";
}

TEST(SaveEntries, CanonicalBytesAndRoundTrip) {
  TempDir dir;
  const std::string path = dir.File("words.json");
  const std::vector<Entry> list = {{"大雷,小雷", {"High"}, {}}, {" <b>&x ", {}, {"r1", " ", "r2"}}};
  ASSERT_TRUE(SaveEntries(path, list).has_value());
  EXPECT_EQ(ReadAll(path),
            "{\n"
            "  \"words\": [\n"
            "    {\n"
            "      \"word\": \"大雷,小雷\",\n"
            "      \"levels\": [\n"
            "        \"High\"\n"
            "      ],\n"
            "      \"remarks\": []\n"
            "    },\n"
            "    {\n"
            "      \"word\": \"\\u003cb\\u003e\\u0026x\",\n"
            "      \"levels\": [],\n"
            "      \"remarks\": [\n"
            "        \"r1\",\n"
            "        \"r2\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // The temporary sits beside the target as path.tmp and must be gone after the rename.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0022 masks the group and other write bits, so neither may be set.
  EXPECT_EQ(st.st_mode & 0022, 0u);

  // Reloading with default Low shows what survives a round trip.
  auto back = LoadEntries(path, Options{false, "Low"});
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], list[0]);
  // An empty level list comes back with the default level.
  EXPECT_EQ((*back)[1], (Entry{"<b>&x", {"Low"}, {"r1", "r2"}}));
}

// An empty list still writes the words member. Validation runs before anything is written, and a
// failed temporary write leaves the previous file as it was.
TEST(SaveEntries, EmptyListAndFailures) {
  TempDir dir;
  const std::string path = dir.File("words.json");
  ASSERT_TRUE(SaveEntries(path, {}).has_value());
  EXPECT_EQ(ReadAll(path), "{\n  \"words\": []\n}\n");

  auto dup = SaveEntries(path, {{"a", {}, {}}, {"a", {}, {}}});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message.rfind("词库内容无效: ", 0), 0u);

  // A directory where the temporary file must go stops the save even for root.
  std::filesystem::create_directory(path + ".tmp");
  // The inner entry makes path.tmp a non-empty directory, which cannot be opened or replaced as a
  // file.
  std::filesystem::create_directory(path + ".tmp/x");
  auto blocked = SaveEntries(path, {{"new", {}, {}}});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message.rfind("写入临时词库文件失败: ", 0), 0u);
  // The file from the earlier successful save is untouched.
  EXPECT_EQ(ReadAll(path), "{\n  \"words\": []\n}\n");

  // A directory at the target makes the rename fail.
  const std::string dirTarget = dir.File("target");
  // The inner directory keeps the target non-empty, so rename cannot replace it.
  std::filesystem::create_directories(dirTarget + "/inside");
  auto rename = SaveEntries(dirTarget, {{"x", {}, {}}});
  ASSERT_FALSE(rename.has_value());
  EXPECT_EQ(rename.error().message.rfind("替换词库文件失败: ", 0), 0u);
}

}  // namespace
}  // namespace valdorn::matcher
