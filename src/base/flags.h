// The command-line option parser.
//
// Options are written -name or --name; text and duration options take their
// value as -name=value or as the next argument; a boolean alone means true,
// any other value must be attached with "=". Parsing stops at the first
// argument that is not an option, at a lone "-", or after "--". The last
// occurrence of an option wins. -h and -help ask for the usage text.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace valdorn::base {

class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares an option bound to *target, which receives the default now.
  void String(std::string* target, std::string name, std::string def, std::string help);
  void Bool(bool* target, std::string name, bool def, std::string help);
  void Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                std::string help);

  // Parses args (without the program name). On Help or Error, *diagnostic
  // holds what must go to standard error: the one-line message (for
  // errors) followed by the usage text.
  Outcome Parse(const std::vector<std::string>& args, std::string* diagnostic);

  // "Usage of PROGRAM:" and every option in lexical order of name.
  std::string Usage() const;

 private:
  enum class Kind { String, Bool, Duration };
  struct Flag {
    Kind kind;
    std::string help;
    std::string defText;  // the default in its text form
    void* target;
  };
  bool Set(Flag& f, const std::string& value) const;

  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the usage lists them
};

}  // namespace valdorn::base
