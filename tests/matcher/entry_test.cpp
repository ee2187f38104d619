/*
 * Table-driven tests pin down how word strings and entries are normalised. NormalizeWord trims
 * each comma-separated piece and joins the non-empty pieces with an ASCII comma. SplitWords and
 * splitByComma break on either comma kind. cleanStrings trims lists without splitting them,
 * NormalizeEntry applies these rules field by field, and fold lower-cases single code points.
 */
#include "matcher/entry.h"

#include <gtest/gtest.h>

namespace valdorn::matcher {
namespace {

using Strings = std::vector<std::string>;

TEST(NormalizeWord, Table) {
  static const struct {
    std::string in, want;
  } cases[] = {
      {" 赌博 \uFF0C 博彩,, ", "赌博,博彩"},
      {"a\uFF0Cb", "a,b"},
      {" ,\uFF0C , ", ""},
      {"", ""},
      {"a,a", "a,a"},  // duplicates are the validator's business
      {"\u3000词\u3000", "词"},
      {"\u200B词\u200B", "\u200B词\u200B"},
      {"  a  b  ", "a  b"},
      {"a;b", "a;b"},
      {"x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeWord(c.in), c.want) << c.in;
    // Normalising an already normalised string must change nothing, so every case is also checked
    // for idempotence.
    EXPECT_EQ(NormalizeWord(NormalizeWord(c.in)), NormalizeWord(c.in)) << "idempotent: " << c.in;
  }
}

TEST(SplitWords, VariantsOrNone) {
  EXPECT_EQ(SplitWords("x"), Strings{"x"});
  EXPECT_EQ(SplitWords("   "), Strings{});
  EXPECT_EQ(SplitWords(" a , b\uFF0Cc "), (Strings{"a", "b", "c"}));
  // Normalising first and then splitting gives the same pieces as splitting the raw text; the
  // trailing comma leaves no empty variant.
  EXPECT_EQ(SplitWords(NormalizeWord(" 大雷 \uFF0C小雷,")), (Strings{"大雷", "小雷"}));
}

TEST(SplitByComma, BothCommasNoEmptyPieces) {
  EXPECT_EQ(splitByComma("High\uFF0CPolitics"), (Strings{"High", "Politics"}));
  EXPECT_EQ(splitByComma(",,a,,"), Strings{"a"});
  EXPECT_EQ(splitByComma(""), Strings{});
  // A stray lead byte before a full-width comma does not hide the comma.
  EXPECT_EQ(splitByComma("\xE4\uFF0Cb"), (Strings{"\xE4", "b"}));
}

TEST(CleanStrings, TrimsDropsBlanksKeepsOrderAndDuplicates) {
  EXPECT_EQ(cleanStrings({" High ", "", "  ", "Low", "Low"}), (Strings{"High", "Low", "Low"}));
  EXPECT_EQ(cleanStrings({}), Strings{});
  EXPECT_EQ(cleanStrings({"a,b"}), Strings{"a,b"});  // lists are never split
}

TEST(NormalizeEntry, NoDefaultsNoDedupNoReorder) {
  Entry e{" b ,a ", {" Low", "High ", "Low"}, {" ", "r"}};
  // Levels keep both duplicates and their order, and the blank remark is dropped rather than
  // replaced.
  EXPECT_EQ(NormalizeEntry(e), (Entry{"b,a", {"Low", "High", "Low"}, {"r"}}));
  EXPECT_EQ(NormalizeEntry(Entry{"x", {}, {}}).Levels, Strings{});
}

TEST(Fold, SimpleLowerCase) {
  EXPECT_EQ(fold(U'Ä'), U'ä');
  // Final sigma stays as it is, because fold maps one code point to one code point with no
  // context.
  EXPECT_EQ(fold(U'ς'), U'ς');
  EXPECT_EQ(fold(U'大'), U'大');
}

}  // namespace
}  // namespace valdorn::matcher
