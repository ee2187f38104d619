// The word file: reading (two accepted shapes, lenient field types),
// the duplicate check every published or saved list must pass, and the
// canonical writer.
//
// Accepted shapes: a JSON array of word records, or an object whose "words"
// member is such an array. A record has "word", "levels", "level" and
// "remarks"; the last three take a list of strings or one comma-separated
// string. The writer always writes the object form, two-space indented.
// All functions are reentrant; callers serialise access to one path.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_read.h"
#include "matcher/entry.h"

namespace valdorn::matcher {

// A text-or-list field of the word file: null → empty; array → its
// elements (strings or null) as they are; string → splitByComma of it.
struct stringOrList {
  std::vector<std::string> items;
  std::expected<void, base::Error> UnmarshalJSON(const base::JsonValue& v, std::string_view field);
};

// Reads, parses, normalizes and validates the word file at path.
std::expected<std::vector<Entry>, base::Error> LoadEntries(const std::string& path,
                                                           const Options& opts);

// Content → entries in file order: words normalized (blank ones dropped),
// levels from "levels", else "level", else the default level, cleaned.
std::expected<std::vector<Entry>, base::Error> parseEntries(std::string_view content,
                                                            const std::string& defaultLevel);

// Fails on the first variant that occurs twice across the list (after
// folding when opts.CaseInsensitive), naming both entries.
std::expected<void, base::Error> ValidateEntries(const std::vector<Entry>& entries,
                                                 const Options& opts);

// The canonical bytes of the word file for entries (validation aside).
std::string EncodeEntries(const std::vector<Entry>& entries);

// Validates (case-sensitively), then writes path + ".tmp" and renames it
// over path.
std::expected<void, base::Error> SaveEntries(const std::string& path,
                                             const std::vector<Entry>& entries);

}  // namespace valdorn::matcher
