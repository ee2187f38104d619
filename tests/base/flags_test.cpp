/*
 * Checks the command-line flag parser: value syntax for string, boolean and duration flags, error
 * output that names the option and then shows usage, help requests, and the usage layout with its
 * defaults.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace valdorn::base {
namespace {

using namespace std::chrono_literals;

struct Opts {
  std::string words, addr;
  bool watch = false, ci = false;
  std::chrono::nanoseconds interval{};
};

// Declares one flag of each kind on fresh storage, so every case starts from the defaults. The
// words flag appears only in the usage text.
FlagSet Declare(Opts& o) {
  FlagSet f("./valdorn");
  f.String(&o.words, "words", "./words.json", "敏感词库文件路径 (JSON)");
  f.String(&o.addr, "addr", ":8080", "HTTP 监听地址");
  f.Bool(&o.watch, "watch", true, "是否启用 inotify 文件监听热加载");
  f.Bool(&o.ci, "ci", false, "大小写");
  f.Duration(&o.interval, "stats-flush-interval", 30s, "间隔");
  return f;
}

TEST(FlagSet, Syntax) {
  static const struct {
    std::vector<std::string> args;
    std::string addr;
    bool watch, ci;
    std::chrono::nanoseconds interval;
  } cases[] = {
      {{}, ":8080", true, false, 30s},
      {{"-addr=:9000"}, ":9000", true, false, 30s},
      {{"--addr", ":9000"}, ":9000", true, false, 30s},
      {{"-addr", "-ci"}, "-ci", true, false, 30s},  // a value may start with a dash
      {{"-ci"}, ":8080", true, true, 30s},
      {{"-watch=false"}, ":8080", false, false, 30s},
      {{"-watch", "false", "-ci"}, ":8080", true, false, 30s},  // "false" ends the options
      {{"-addr=:1", "-addr=:2"}, ":2", true, false, 30s},
      {{"-", "-ci"}, ":8080", true, false, 30s},
      {{"--", "-ci"}, ":8080", true, false, 30s},
      {{"-stats-flush-interval=1m30s"}, ":8080", true, false, 90s},
      {{"-stats-flush-interval", "0"}, ":8080", true, false, 0s},
      {{"-watch=F", "-ci=1"}, ":8080", false, true, 30s},
      {{"-addr="}, "", true, false, 30s},
  };
  // A later repeat of a flag overrides an earlier one, and a lone - or -- stops parsing before
  // -ci. Boolean values accept short forms such as F and 1, and -addr= sets an empty string.
  for (const auto& c : cases) {
    Opts o;
    FlagSet f = Declare(o);
    std::string diag;
    ASSERT_EQ(f.Parse(c.args, &diag), FlagSet::Outcome::Ok) << diag;
    EXPECT_EQ(o.addr, c.addr);
    EXPECT_EQ(o.watch, c.watch);
    EXPECT_EQ(o.ci, c.ci);
    EXPECT_EQ(o.interval, c.interval);
  }
}

// A duration needs a unit, so "10" is refused, and three leading dashes or an empty name are
// syntax errors. Boolean values get their own wording, distinct from other invalid values.
TEST(FlagSet, ErrorsNameTheOptionThenShowUsage) {
  static const struct {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-watch=maybe"}, "invalid boolean value \"maybe\" for -watch: parse error"},
      {{"-stats-flush-interval=10"}, "invalid value \"10\" for flag -stats-flush-interval: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet f = Declare(o);
    std::string diag;
    EXPECT_EQ(f.Parse(c.args, &diag), FlagSet::Outcome::Error);
    EXPECT_EQ(diag.substr(0, diag.find('\n')), c.firstLine);
    EXPECT_NE(diag.find("\nUsage of ./valdorn:\n"), std::string::npos);
  }
}

// Every help spelling returns Help with the usage text as the diagnostic. The usage lists flags
// sorted by name, adds a type word for non-boolean flags and omits a false default, as for -ci.
TEST(FlagSet, HelpAndUsageText) {
  for (const char* h : {"-h", "--h", "-help", "--help"}) {
    Opts o;
    FlagSet f = Declare(o);
    std::string diag;
    EXPECT_EQ(f.Parse({h}, &diag), FlagSet::Outcome::Help) << h;
    EXPECT_EQ(diag, f.Usage());
  }
  Opts o;
  EXPECT_EQ(Declare(o).Usage(),
            "Usage of ./valdorn:\n"
            "  -addr string\n    \tHTTP 监听地址 (default \":8080\")\n"
            "  -ci\n    \t大小写\n"
            "  -stats-flush-interval duration\n    \t间隔 (default 30s)\n"
            "  -watch\n    \t是否启用 inotify 文件监听热加载 (default true)\n"
            "  -words string\n    \t敏感词库文件路径 (JSON) (default \"./words.json\")\n");
}

}  // namespace
}  // namespace valdorn::base
