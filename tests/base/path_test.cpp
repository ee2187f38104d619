/*
 * Checks CleanPath's lexical rules: empty input gives ".", repeated slashes and . elements
 * collapse, and .. cancels a preceding name. A leading .. stays on a relative path and is dropped
 * at the root.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace valdorn::base {
namespace {

TEST(CleanPath, Lexical) {
  static const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"words.json", "words.json"}, {"./words.json", "words.json"},
      {"a//b/./c/", "a/b/c"}, {"a/../b", "b"},            {"a/../../b", "../b"},
      {"../../x", "../../x"}, {"/../x", "/x"},             {"/a/b/..", "/a"},
      {"/", "/"},             {"//", "/"},                  {"a/..", "."},
      {"/a/./b/../../c", "/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace valdorn::base
