/*
 * Checks the UTF-8 helpers against fixed tables and a seeded random run. The helpers covered are
 * decoding and rune counting, validity checks, trimming of Unicode white space, simple
 * lower-casing, case-insensitive comparison and Go-style quoting. Each table test loops over its
 * cases and labels a failure with Quote of the input. A wrong Quote therefore also garbles the
 * failure reports of the other tests.
 */
#include "base/text.h"

#include <random>

#include <gtest/gtest.h>

namespace valdorn::base {
namespace {

// Each malformed byte must yield its own U+FFFD, including every byte of a truncated, overlong,
// surrogate or out-of-range sequence. The number of replacements therefore equals the number of
// bad bytes.
TEST(DecodeUtf8, EveryBadByteIsOneReplacement) {
  static const struct {
    std::string in;
    std::u32string want;
  } cases[] = {
      {"", U""},
      {"a大😀", U"a大😀"},
      {"\xff", U"\uFFFD"},
      {"a\x80" "b", U"a\uFFFDb"},
      {"\xE4\xB8", U"\uFFFD\uFFFD"},                  // truncated 3-byte sequence
      {"\xE4\xB8" "A", U"\uFFFD\uFFFDA"},             // interrupted sequence
      {"\xC0\xAF", U"\uFFFD\uFFFD"},                  // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},        // UTF-16 surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xEF\xBF\xBD", U"\uFFFD"},                    // a real U+FFFD is one code point
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeUtf8(c.in), c.want) << Quote(c.in);
    // CountRunes must match the decoded length, so it also counts each bad byte as one rune:
    // "a\x80b" counts 3.
    EXPECT_EQ(CountRunes(c.in), c.want.size()) << Quote(c.in);
  }
}

TEST(ToValidUtf8, ReplacesOnlyBadBytes) {
  EXPECT_TRUE(IsValidUtf8("大雷 ok"));
  EXPECT_FALSE(IsValidUtf8("a\xff"));
  // Valid runs pass through unchanged. The lone 0xFF and both bytes of the cut-off sequence at the
  // end each become one U+FFFD.
  EXPECT_EQ(ToValidUtf8("a\xff" "大\xE4\xB8"), "a\uFFFD大\uFFFD\uFFFD");
}

TEST(IsValidUtf8, VectorAndScalarAgree) {
  // Random bytes biased towards UTF-8 structure, at lengths that cross the
  // vector blocks, with the cut at every place inside a sequence.
  std::mt19937 rng(1);
  // The pieces mix valid sequences of one to four bytes with stray continuation bytes, lead bytes
  // that lack followers, and sequences the decoder test rejects. Joining them gives both valid and
  // invalid strings.
  static const std::string pieces[] = {"a", "\x7f", "é", "大", "😀", "\x80", "\xbf", "\xc0",
                                       "\xc2", "\xe0\xa0", "\xed\xa0\x80", "\xef\xbf\xbd",
                                       "\xf0\x90", "\xf4\x90\x80\x80", "\xff", "\xf4\x8f\xbf\xbf"};
  // The fixed seed makes the 20000 rounds repeatable; each round joins 0 to 79 pieces.
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int n = int(rng() % 80);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    // About one round in four cuts the string to a random length below its size. This can split a
    // multi-byte piece and leave a truncated sequence at the end.
    if (rng() % 4 == 0 && !s.empty()) s.resize(rng() % s.size());
    // ASSERT stops at the first disagreement, so only one failing input is reported.
    ASSERT_EQ(IsValidUtf8(s), IsValidUtf8Scalar(s)) << Quote(s);
  }
  // A long ASCII prefix puts the multi-byte sequence at the very end of a long input. A truncated
  // tail there must still be reported.
  EXPECT_TRUE(IsValidUtf8(std::string(1000, 'x') + "大"));
  EXPECT_FALSE(IsValidUtf8(std::string(1000, 'x') + "\xe5\xa4"));
}

// Only the ends are trimmed. Inner spaces stay, the zero-width space stays because it is not white
// space, and an invalid byte between spaces is kept.
TEST(TrimSpace, UnicodeWhiteSpaceAtBothEndsOnly) {
  static const struct {
    std::string in, want;
  } cases[] = {
      {"  a  b  ", "a  b"},
      {"\u3000赌博\u3000", "赌博"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {"\u00A0\u2028\u205F x\t\n\r\v\f\u0085", "x"},
      {" \xff ", "\xff"},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(SimpleLower, SimpleMappingOnly) {
  static const struct {
    char32_t in, want;
  } cases[] = {
      {U'A', U'a'}, {U'z', U'z'}, {U'Ä', U'ä'},   {U'Σ', U'σ'},     {U'ς', U'ς'},
      {U'ß', U'ß'}, {U'İ', U'i'}, {0x212A, U'k'}, {U'大', U'大'}, {0xFFFD, 0xFFFD},
  };
  for (const auto& c : cases) EXPECT_EQ(SimpleLower(c.in), c.want) << uint32_t(c.in);
}

// Matching goes beyond ASCII, since U+017F matches s. A difference in length or in one letter
// makes the strings unequal.
TEST(EqualFold, MemberNames) {
  EXPECT_TRUE(EqualFold("Text", "text"));
  EXPECT_TRUE(EqualFold("TEXT", "text"));
  EXPECT_TRUE(EqualFold("\u017Fum", "sum"));  // long s folds to s
  EXPECT_FALSE(EqualFold("text", "texts"));
  EXPECT_FALSE(EqualFold("word", "wore"));
}

TEST(Quote, GoStyle) {
  static const struct {
    std::string in, want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"赌博", R"("赌博")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\u3000", R"("\u3000")"},  // spaces other than ASCII are not printable
      {"\u200b", R"("\u200b")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"😀 x", R"("😀 x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

}  // namespace
}  // namespace valdorn::base
