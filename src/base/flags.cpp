/*
 * Implements FlagSet. Each declaration method writes the default into the caller's variable at
 * once and records a Flag under its name, holding the kind, help, default text and an untyped
 * pointer to that variable. Parse walks the arguments left to right, splits off an optional
 * "=value", looks the name up and passes the text to Set, which casts the pointer back according
 * to the kind. Usage lists the map in name order, and every error diagnostic ends with it.
 */
#include "base/flags.h"

#include "base/duration.h"
#include "base/text.h"

namespace valdorn::base {
namespace {

// Only the six spellings in each table are accepted; anything else, such as "yes" or "on", returns
// false and leaves *out unchanged.
bool ParseBool(const std::string& s, bool* out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (s == t) return *out = true, true;
  for (const char* f : kFalse)
    if (s == f) return *out = false, true;
  return false;
}

}  // namespace

void FlagSet::String(std::string* target, std::string name, std::string def, std::string help) {
  *target = def;
  // Declaring a name again replaces the earlier entry, and the earlier target keeps the default it
  // was given.
  flags_[std::move(name)] = Flag{Kind::String, std::move(help), std::move(def), target};
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  flags_[std::move(name)] = Flag{Kind::Bool, std::move(help), def ? "true" : "false", target};
}

void FlagSet::Duration(std::chrono::nanoseconds* target, std::string name,
                       std::chrono::nanoseconds def, std::string help) {
  *target = def;
  flags_[std::move(name)] = Flag{Kind::Duration, std::move(help), FormatDuration(def), target};
}

// Returns false when the text does not parse, leaving the target at its previous value for
// booleans and durations.
bool FlagSet::Set(Flag& f, const std::string& value) const {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Kind::Bool:
      return ParseBool(value, static_cast<bool*>(f.target));
    case Kind::Duration: {
      auto d = ParseDuration(value);
      if (!d) return false;
      *static_cast<std::chrono::nanoseconds*>(f.target) = *d;
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string* diagnostic) {
  auto fail = [&](const std::string& message) {
    *diagnostic = message + "\n" + Usage();
    return Outcome::Error;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option, or a lone "-"
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    // "---x" gives the name "-x" and "-=v" gives "=v"; both are rejected here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    bool hasValue = false;
    std::string value;
    // The search starts at 1 because name[0] is never '=' at this point. "-d=5s" gives name "d"
    // and value "5s". "-d=" gives an empty value that still counts as given, so the next argument
    // is not consumed.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // These names give the usage text only when they were not declared; a declared "h" is parsed
      // like any other flag.
      if (name == "help" || name == "h") {
        *diagnostic = Usage();
        return Outcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean never consumes the next argument. With "-v false", v becomes true and parsing
    // stops at "false", because it is not an option.
    if (f.kind == Kind::Bool) {
      if (!hasValue) value = "true";
      if (!Set(f, value)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken even when it starts with '-': "-o -v" sets o to "-v".
      value = args[i++];
    }
    if (!Set(f, value)) {
      return fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error");
    }
  }
  return Outcome::Ok;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (f.kind == Kind::String) out += " string";
    if (f.kind == Kind::Duration) out += " duration";
    // A one-letter option without a value word fits on its own line.
    out += (name.size() == 1 && f.kind == Kind::Bool) ? "\t" : "\n    \t";
    for (char c : f.help) {
      out.push_back(c);
      if (c == '\n') out += "    \t";
    }
    // Defaults at their zero text get no "(default ...)" suffix. Text defaults are quoted.
    const bool zero = (f.kind == Kind::String && f.defText.empty()) ||
                      (f.kind == Kind::Bool && f.defText == "false") ||
                      (f.kind == Kind::Duration && f.defText == "0s");
    if (!zero) {
      out += f.kind == Kind::String ? " (default " + Quote(f.defText) + ")"
                                    : " (default " + f.defText + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace valdorn::base
