// Fuzz target: the word file reader. Bytes → parseEntries gives either
// entries or an error that starts with one of the reader's two messages
// (the array message exactly when the content starts with "["). Entries are
// normalized: no blank word, no blank level or remark, nothing left to trim,
// valid UTF-8 throughout. A list that passes ValidateEntries is written with
// EncodeEntries and read back to the same list (an entry without levels
// comes back with the default level, as the file format defines), and its
// automaton holds exactly one word per variant.
#include <string>
#include <vector>

#include "base/text.h"
#include "driver.h"
#include "matcher/automaton.h"
#include "matcher/loader.h"

namespace valdorn::fuzz {
namespace {

using matcher::Entry;

const std::string kDefaultLevel = "Low";

bool Clean(const std::vector<std::string>& list) {
  for (const std::string& s : list) {
    if (s.empty() || base::TrimSpace(s) != s || !base::IsValidUtf8(s)) return false;
  }
  return true;
}

void CheckEntries(const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    Require(!e.Word.empty(), "an entry with an empty word");
    Require(base::IsValidUtf8(e.Word), "a word that is not valid UTF-8");
    Require(matcher::NormalizeWord(e.Word) == e.Word, "a word that is not normalized");
    Require(Clean(matcher::SplitWords(e.Word)), "a blank or untrimmed variant");
    Require(Clean(e.Levels), "a blank, untrimmed or invalid level");
    Require(Clean(e.Remarks), "a blank, untrimmed or invalid remark");
  }
}

size_t CountVariants(const std::vector<Entry>& entries) {
  size_t n = 0;
  for (const Entry& e : entries) n += matcher::SplitWords(e.Word).size();
  return n;
}

// Written and read back: the same list, but an entry without levels gets
// the default level.
void CheckRoundTrip(const std::vector<Entry>& entries) {
  const std::string file = matcher::EncodeEntries(entries);
  Require(base::IsValidUtf8(file), "the written word file is not valid UTF-8");
  auto back = matcher::parseEntries(file, kDefaultLevel);
  Require(back.has_value(), "the written word file does not read back");
  std::vector<Entry> want = entries;
  for (Entry& e : want) {
    if (e.Levels.empty()) e.Levels = {kDefaultLevel};
  }
  Require(*back == want, "the written word file reads back to a different list");
  Require(matcher::EncodeEntries(*back) == matcher::EncodeEntries(want),
          "writing the list read back changes the bytes");
}

void CheckValidation(const std::vector<Entry>& entries) {
  bool validIn[2] = {false, false};
  for (bool ci : {false, true}) {
    auto v = matcher::ValidateEntries(entries, matcher::Options{ci, kDefaultLevel});
    validIn[ci] = v.has_value();
    if (!v) {
      Require(v.error().message.starts_with("展开后的敏感词 \""),
              "a validation failure with an unexpected message");
      continue;
    }
    // Every variant is distinct (after folding when case-insensitive), so
    // the automaton has one word per variant.
    auto automaton = matcher::BuildFromEntries(entries, matcher::Options{ci, kDefaultLevel});
    Require(automaton->Size() == int64_t(CountVariants(entries)),
            "the automaton's size differs from the number of distinct variants");
  }
  // Folding only merges keys, so a list unique after folding is unique.
  Require(validIn[0] || !validIn[1], "valid case-insensitively but not case-sensitively");
  if (validIn[0]) CheckRoundTrip(entries);
}

}  // namespace

void FuzzOne(std::string_view input) {
  auto entries = matcher::parseEntries(input, kDefaultLevel);
  if (!entries) {
    const std::string_view trimmed = base::TrimSpace(input);
    const bool arrayForm = !trimmed.empty() && trimmed.front() == '[';
    const std::string_view prefix = arrayForm ? "解析 JSON 数组词库失败: " : "解析 JSON 词库失败: ";
    Require(entries.error().message.starts_with(prefix),
            "a reader failure without the reader's message for its shape");
    return;
  }
  CheckEntries(*entries);
  CheckValidation(*entries);
}

}  // namespace valdorn::fuzz
