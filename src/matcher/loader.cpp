/*
 * Reads the JSON word file into normalized, validated entries, writes entries back in one
 * canonical shape, and builds the automaton from entries. parseEntries picks the array or object
 * shape, decodes records leniently through stringOrList, then turns each record into an Entry.
 * LoadEntries adds file reading, the default level and ValidateEntries. SaveEntries validates,
 * encodes and replaces the file through a temporary one.
 */
#include "matcher/loader.h"

#include <array>
#include <unordered_map>

#include "base/files.h"
#include "base/json_write.h"
#include "base/text.h"
#include "matcher/automaton.h"

namespace valdorn::matcher {
namespace {

using base::Error;
using base::JsonValue;

// The reader's word record before normalization.
struct wordEntry {
  std::string Word;
  stringOrList Levels, Level, Remarks;
};

// A null record leaves `out` empty, so its blank word gets it dropped later; the first member of a
// wrong type fails the whole file.
std::expected<void, Error> decodeWordEntry(const JsonValue& v, wordEntry& out) {
  if (v.IsNull()) return {};
  if (v.kind != JsonValue::Kind::Object) return std::unexpected(base::JsonTypeError(v, "words", "object"));
  static constexpr std::array<std::string_view, 4> kNames = {"word", "levels", "level", "remarks"};
  for (const auto& [key, value] : v.members) {
    std::expected<void, Error> r;
    switch (base::JsonFieldIndex(key, kNames)) {
      case 0: r = base::DecodeJsonString(value, "word", out.Word); break;
      case 1: r = out.Levels.UnmarshalJSON(value, "levels"); break;
      case 2: r = out.Level.UnmarshalJSON(value, "level"); break;
      case 3: r = out.Remarks.UnmarshalJSON(value, "remarks"); break;
      default: break;  // unknown members are ignored
    }
    if (!r) return r;
  }
  return {};
}

std::expected<std::vector<wordEntry>, Error> decodeRecords(const JsonValue& list) {
  std::vector<wordEntry> records;
  if (list.IsNull()) return records;
  if (list.kind != JsonValue::Kind::Array) return std::unexpected(base::JsonTypeError(list, "words", "array"));
  records.resize(list.items.size());
  for (size_t i = 0; i < list.items.size(); ++i) {
    if (auto r = decodeWordEntry(list.items[i], records[i]); !r) return std::unexpected(r.error());
  }
  return records;
}

// The object form: {"words": [...]}, other members ignored.
std::expected<std::vector<wordEntry>, Error> decodeObjectForm(const JsonValue& doc) {
  if (doc.IsNull()) return std::vector<wordEntry>{};
  if (doc.kind != JsonValue::Kind::Object) {
    return std::unexpected(Error{"json: cannot unmarshal " + std::string(base::JsonKindName(doc)) +
                                 " into the word file object"});
  }
  static constexpr std::array<std::string_view, 1> kNames = {"words"};
  const JsonValue* words = nullptr;
  for (const auto& [key, value] : doc.members) {
    if (base::JsonFieldIndex(key, kNames) == 0) words = &value;  // the last one wins
  }
  if (words == nullptr) return std::vector<wordEntry>{};
  return decodeRecords(*words);
}

// Decodes each code point, folds it and re-encodes it, so that under case-insensitive matching
// "ABC" and "abc" give the same duplicate key.
std::string foldKey(std::string_view variant) {
  std::string key;
  key.reserve(variant.size());
  const auto* p = reinterpret_cast<const unsigned char*>(variant.data());
  const auto* end = p + variant.size();
  while (p < end) base::AppendRune(key, fold(base::DecodeRune(p, end)));
  return key;
}

}  // namespace

std::expected<void, Error> stringOrList::UnmarshalJSON(const JsonValue& v, std::string_view field) {
  if (v.kind == JsonValue::Kind::String) {
    // A single string is a comma list: "High, Low" gives ["High", "Low"] with blank pieces already
    // gone; list elements are cleaned only later, in parseEntries.
    items = splitByComma(v.str);
    return {};
  }
  if (v.IsNull() || v.kind == JsonValue::Kind::Array) return base::DecodeJsonStringList(v, field, items);
  return std::unexpected(base::JsonTypeError(v, field, "string or []string"));
}

std::expected<std::vector<Entry>, Error> parseEntries(std::string_view content,
                                                      const std::string& defaultLevel) {
  std::string_view text = base::TrimSpace(content);
  if (text.empty()) return std::vector<Entry>{};
  // The shape depends on the first non-blank character alone: anything other than '[' is decoded
  // as the object form, and the error context names the shape that was tried.
  const bool arrayForm = text.front() == '[';
  const char* context = arrayForm ? "解析 JSON 数组词库失败" : "解析 JSON 词库失败";
  auto doc = base::ParseJson(text, base::JsonMode::WholeDocument);
  if (!doc) return std::unexpected(base::Wrap(context, doc.error()));
  auto records = arrayForm ? decodeRecords(*doc) : decodeObjectForm(*doc);
  if (!records) return std::unexpected(base::Wrap(context, records.error()));

  std::vector<Entry> entries;
  entries.reserve(records->size());
  for (wordEntry& r : *records) {
    std::string word = NormalizeWord(r.Word);
    // A word that normalizes to nothing (blank, or only commas) drops its whole record, levels and
    // remarks included.
    if (word.empty()) continue;
    // Counted before trimming: a "levels" of blank texts is taken, then
    // cleaned away, leaving the entry without levels.
    const std::vector<std::string>* levels = &r.Levels.items;
    std::vector<std::string> fallback;
    // "levels" wins whenever it has any element, "level" is read only when it has none, and the
    // default only when both are empty: {"word":"x","level":"High, Mid"} yields levels ["High",
    // "Mid"].
    if (levels->empty()) {
      if (!r.Level.items.empty()) {
        levels = &r.Level.items;
      } else {
        fallback.push_back(defaultLevel);
        levels = &fallback;
      }
    }
    entries.push_back(Entry{std::move(word), cleanStrings(*levels), cleanStrings(r.Remarks.items)});
  }
  return entries;
}

std::expected<std::vector<Entry>, Error> LoadEntries(const std::string& path, const Options& opts) {
  auto content = base::ReadFile(path);
  if (!content) return std::unexpected(base::Wrap("读取词库文件失败", content.error()));
  // Validation runs on the normalized entries, so duplicates are found after trimming and
  // splitting.
  const std::string defaultLevel = opts.DefaultLevel.empty() ? "Low" : opts.DefaultLevel;
  auto entries = parseEntries(*content, defaultLevel);
  if (!entries) return entries;
  if (auto v = ValidateEntries(*entries, opts); !v) {
    return std::unexpected(base::Wrap("词库内容无效", v.error()));
  }
  return entries;
}

std::expected<void, Error> ValidateEntries(const std::vector<Entry>& entries, const Options& opts) {
  // Each key maps to the Word of the first entry that produced it; the pointers stay valid because
  // entries is not changed during the call. A variant repeated inside one entry ("a,a") also
  // fails, naming that entry twice.
  std::unordered_map<std::string, const std::string*> seen;  // key → word of its entry
  for (const Entry& e : entries) {
    for (const std::string& variant : SplitWords(e.Word)) {
      std::string key = opts.CaseInsensitive ? foldKey(variant) : variant;
      auto [it, inserted] = seen.try_emplace(std::move(key), &e.Word);
      if (!inserted) {
        return std::unexpected(Error{"展开后的敏感词 " + base::Quote(variant) + " 重复，分别来自词条 " +
                                     base::Quote(*it->second) + " 和 " + base::Quote(e.Word)});
      }
    }
  }
  return {};
}

std::string EncodeEntries(const std::vector<Entry>& entries) {
  base::JsonWriter w(base::JsonWriter::Style::Indented);
  w.BeginObject();
  w.Key("words");
  w.BeginArray();
  for (const Entry& e : entries) {
    // The word is trimmed but not split or rejoined, so "a , b" is written as it stands; blank
    // words are skipped and duplicates are not checked here.
    std::string_view word = base::TrimSpace(e.Word);
    if (word.empty()) continue;
    w.BeginObject();
    w.Key("word");
    w.String(word);
    w.Key("levels");
    w.Strings(cleanStrings(e.Levels));
    w.Key("remarks");
    w.Strings(cleanStrings(e.Remarks));
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

std::expected<void, Error> SaveEntries(const std::string& path, const std::vector<Entry>& entries) {
  // Options{} validates case-sensitively, so variants differing only in case pass here even when
  // matching folds case.
  if (auto v = ValidateEntries(entries, Options{}); !v) {
    return std::unexpected(base::Wrap("词库内容无效", v.error()));
  }
  const std::string data = EncodeEntries(entries);
  // The file at path changes only through the rename, after the whole text is in the temporary
  // file; when the write fails, the rename is never attempted.
  const std::string tmp = path + ".tmp";
  if (auto w = base::WriteNewFile(tmp, data, 0644); !w) {
    return std::unexpected(base::Wrap("写入临时词库文件失败", w.error()));
  }
  if (auto r = base::RenameFile(tmp, path); !r) {
    return std::unexpected(base::Wrap("替换词库文件失败", r.error()));
  }
  return {};
}

std::shared_ptr<const Automaton> BuildFromEntries(const std::vector<Entry>& entries,
                                                  const Options& opts) {
  Builder b(opts.CaseInsensitive);
  for (const Entry& e : entries) {
    // Each variant becomes its own word, sharing the entry's Levels and Remarks as given; nothing
    // here validates or normalizes them.
    for (const std::string& variant : SplitWords(e.Word)) b.Add(variant, e.Levels, e.Remarks);
  }
  return b.Build();
}

}  // namespace valdorn::matcher
