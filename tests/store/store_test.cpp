/*
 * Tests for Store over a real word file in a temporary directory. Fixture loads the file with
 * LoadEntries and builds a store from the same entries. The tests then check three groups of
 * behaviour. Edits normalise names, rewrite the whole file and publish a new automaton. Refused or
 * failed edits leave the file, the entry list and the published automaton as they were, or re-read
 * the list from the file. Reload either publishes or changes nothing. Whether anything was
 * published is judged by comparing Current() pointers before and after.
 */
#include "store/store.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "matcher/loader.h"
#include "testing/temp_dir.h"

namespace valdorn::store {
namespace {

using Strings = std::vector<std::string>;
using testing::ReadAll;
using testing::TempDir;

// A word file in the array form holding these words.
std::string Records(std::initializer_list<std::string> words) {
  // The separator test `out.size() > 1` is true once anything follows the opening bracket, so
  // Records({"a", "b"}) gives [{"word": "a"}, {"word": "b"}]. Words are pasted in as they are.
  std::string out = "[";
  for (const auto& w : words) out += (out.size() > 1 ? ", " : "") + std::string("{\"word\": \"") + w + "\"}";
  return out + "]";
}

// A store over a real word file in a temporary directory.
struct Fixture {
  // Options{true, "Low"} turns on the case-folded duplicate check, as the validation test shows.
  // "Low" is the level given to entries read with none.
  explicit Fixture(const std::string& content, Options opts = {false, "Low"}) {
    path = dir.Write("words.json", content);
    // The store starts from exactly what the loader read, so the served words match the file.
    auto entries = matcher::LoadEntries(path, opts);
    EXPECT_TRUE(entries.has_value());
    store = Store::New(path, *entries, opts);
  }
  Strings Words() {
    Strings out;
    for (const auto& e : store->ListEntries()) out.push_back(e.Word);
    return out;
  }
  Strings FileWords() {
    Strings out;
    // Reads with default Options and keeps stored file order, unlike ListEntries, which is sorted.
    auto entries = matcher::LoadEntries(path, Options{});
    EXPECT_TRUE(entries.has_value());
    if (entries) for (const auto& e : *entries) out.push_back(e.Word);
    return out;
  }
  // Counts matches in the currently published automaton only.
  size_t Hits(std::string_view text) { return store->Current()->FindAll(text).size(); }

  TempDir dir;
  std::string path;
  std::unique_ptr<Store> store;
};

TEST(Store, NewPublishesWithoutTouchingTheFile) {
  // "a,b" is one entry that expands to two words, so Size is 3. Levels holds "High" from the entry
  // and "Low" from the default given to "c".
  Fixture f(R"([{"word": "a,b", "levels": ["High"]}, {"word": "c"}])");
  ASSERT_NE(f.store->Current(), nullptr);
  EXPECT_EQ(f.store->Current()->Size(), 3);
  EXPECT_EQ(f.store->Current()->Levels(), (Strings{"High", "Low"}));
  EXPECT_EQ(f.store->Path(), f.path);
  EXPECT_EQ(ReadAll(f.path), R"([{"word": "a,b", "levels": ["High"]}, {"word": "c"}])");
}

TEST(Store, EditsAreSavedAndPublishedInPlace) {
  Fixture f(Records({"x"}));
  // Replaces the store with entries that differ from the file. The first save writes the whole
  // list, so the file's "x" disappears.
  f.store = Store::New(f.path, {{"one", {"L"}, {}}, {"two", {}, {}}, {"three", {}, {}}}, Options{});
  // Surrounding spaces are trimmed and the full-width comma becomes ',', giving "four,4". Its two
  // words make "4 four" hit twice.
  ASSERT_TRUE(f.store->AddEntry({" four ，4 ", {" High "}, {"r"}}).has_value());
  EXPECT_EQ(f.FileWords(), (Strings{"one", "two", "three", "four,4"}));
  EXPECT_EQ(f.Hits("4 four"), 2u);

  ASSERT_TRUE(f.store->UpdateEntry({"two", {"M"}, {}}).has_value());
  auto fromFile = matcher::LoadEntries(f.path, Options{});
  ASSERT_TRUE(fromFile.has_value());
  // Index 1 is where "two" already stood, so an update replaces in place rather than appending.
  EXPECT_EQ((*fromFile)[1], (Entry{"two", {"M"}, {}})) << "an update keeps its place";

  ASSERT_TRUE(f.store->DeleteEntry("one").has_value());
  EXPECT_EQ(f.FileWords(), (Strings{"two", "three", "four,4"}));
  EXPECT_EQ(f.Hits("one"), 0u);
  EXPECT_FALSE(std::filesystem::exists(f.path + ".tmp"));
}

// Blank names are refused after trimming spaces and both kinds of comma. " abc " trims to the
// existing "abc". Only the two missing-entry errors count as not found.
TEST(Store, RefusalsChangeNothing) {
  Fixture f(Records({"abc", "x,y"}));
  const std::string before = ReadAll(f.path);
  const auto published = f.store->Current();
  static const struct {
    const char* what;
    std::function<std::expected<void, base::Error>(Store&)> op;
    std::string message;
    bool notFound;
  } cases[] = {
      {"blank add", [](Store& s) { return s.AddEntry({" ,， ", {}, {}}); }, "word 不能为空", false},
      {"blank delete", [](Store& s) { return s.DeleteEntry("  "); }, "word 不能为空", false},
      {"existing", [](Store& s) { return s.AddEntry({" abc ", {}, {}}); }, "词条 \"abc\" 已存在", false},
      {"update missing", [](Store& s) { return s.UpdateEntry({"zz", {}, {}}); }, "词条不存在: \"zz\"", true},
      {"delete missing", [](Store& s) { return s.DeleteEntry("y"); }, "词条不存在: \"y\"", true},
  };
  for (const auto& c : cases) {
    auto r = c.op(*f.store);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    EXPECT_EQ(IsNotFound(r.error()), c.notFound) << c.what;
  }
  // A refusal touches neither the file, nor the published pointer, nor the list.
  EXPECT_EQ(ReadAll(f.path), before);
  EXPECT_EQ(f.store->Current(), published);
  EXPECT_EQ(f.Words(), (Strings{"abc", "x,y"}));
}

TEST(Store, ValidationFailureRestoresFromTheFile) {
  // With folding on, "ABC" passes the exact duplicate check but clashes with "abc" once folded.
  Fixture f(Records({"abc", "x"}), Options{true, "Low"});
  const auto published = f.store->Current();
  // Exact check passes (different case), the folded duplicate check fails.
  auto r = f.store->AddEntry({"ABC", {}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "展开后的敏感词 \"ABC\" 重复，分别来自词条 \"abc\" 和 \"ABC\"");
  // A variant that is already an entry of its own.
  auto r2 = f.store->AddEntry({"q,x", {}, {}});
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(f.Words(), (Strings{"abc", "x"}));
  EXPECT_EQ(f.store->Current(), published);
}

// The list after a refused edit is the file's reading, not the list before
// the edit: an entry loaded with only blank levels has none, is saved as []
// and reads back with the default level. The served words stay as they were.
TEST(Store, ValidationFailureTakesTheFilesReading) {
  Fixture f(R"([{"word": "a,b"}, {"word": "c", "levels": [" "]}])", Options{false, "Low"});
  // This save rewrites "c" with an empty level list. The sorted list is "a,b", "c", "d", so index
  // 1 is "c".
  ASSERT_TRUE(f.store->AddEntry({"d", {}, {}}).has_value());  // the file is rewritten
  ASSERT_TRUE(f.store->ListEntries()[1].Levels.empty());
  const std::string file = ReadAll(f.path);
  const auto published = f.store->Current();
  // "x,a" repeats the "a" of "a,b". After the refusal the list is re-read from the file, where "c"
  // now gets the default "Low".
  ASSERT_FALSE(f.store->AddEntry({"x,a", {}, {}}).has_value());
  EXPECT_EQ(f.store->ListEntries()[1].Levels, (Strings{"Low"}));
  EXPECT_EQ(ReadAll(f.path), file);
  EXPECT_EQ(f.store->Current(), published);
}

TEST(Store, CaseSensitiveStoreAcceptsOtherCase) {
  Fixture f(Records({"abc"}));
  // Without folding the two spellings differ. 'A' (0x41) sorts before 'a' (0x61).
  ASSERT_TRUE(f.store->AddEntry({"ABC", {}, {}}).has_value());
  EXPECT_EQ(f.Words(), (Strings{"ABC", "abc"}));
}

TEST(Store, FailedSaveLeavesFileEntriesAndAutomaton) {
  Fixture f(Records({"old"}));
  const std::string before = ReadAll(f.path);
  const auto published = f.store->Current();
  // A non-empty directory where the temporary file must go stops the save.
  std::filesystem::create_directories(f.path + ".tmp/block");
  auto r = f.store->AddEntry({"new", {}, {}});
  ASSERT_FALSE(r.has_value());
  // rfind(prefix, 0) == 0 checks only that the message starts with the prefix.
  EXPECT_EQ(r.error().message.rfind("写入临时词库文件失败: ", 0), 0u) << r.error().message;
  EXPECT_EQ(ReadAll(f.path), before);
  EXPECT_EQ(f.Words(), Strings{"old"});
  EXPECT_EQ(f.store->Current(), published);
  EXPECT_EQ(f.Hits("new"), 0u);
}

TEST(Store, FailedRestoreKeepsTheEditUntilTheNextCommit) {
  Fixture f(Records({"old"}));
  const auto published = f.store->Current();
  // The word file becomes a non-empty directory: the rename fails, and so
  // does reading the file back.
  std::filesystem::remove(f.path);
  std::filesystem::create_directories(f.path + "/block");
  auto r = f.store->AddEntry({"new", {}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message.rfind("替换词库文件失败: ", 0), 0u) << r.error().message;
  // The in-memory list already holds "new" even though the file and the automaton do not.
  EXPECT_EQ(f.Words(), (Strings{"new", "old"}));
  EXPECT_EQ(f.store->Current(), published);

  std::filesystem::remove_all(f.path);
  ASSERT_TRUE(f.store->AddEntry({"later", {}, {}}).has_value());
  // The next successful save writes every listed entry in the order added, so the earlier failed
  // "new" reaches the file too.
  EXPECT_EQ(f.FileWords(), (Strings{"old", "new", "later"}));
}

TEST(Store, ReloadPublishesOrChangesNothing) {
  Fixture f(Records({"a,b", "c"}));
  auto n = f.store->Reload();
  ASSERT_TRUE(n.has_value());
  // "a,b" counts once, so Reload reports 2 entries although the automaton holds 3 words.
  EXPECT_EQ(*n, 2) << "entries, not words";

  const auto published = f.store->Current();
  // "[1]" is not a record and two "a" records are duplicates; both reloads fail without
  // publishing.
  for (const std::string& broken : {std::string("[1]"), Records({"a", "a"})}) {
    std::ofstream(f.path, std::ios::trunc) << broken;
    auto r = f.store->Reload();
    ASSERT_FALSE(r.has_value()) << broken;
    EXPECT_EQ(f.store->Current(), published);
    EXPECT_EQ(f.Words(), (Strings{"a,b", "c"}));
  }
  std::filesystem::remove(f.path);
  auto missing = f.store->Reload();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message.rfind("读取词库文件失败: open ", 0), 0u);
  EXPECT_EQ(f.Hits("c"), 1u);

  // The file holds only a space, an ideographic space and a newline. This loads as zero entries
  // and is published, not reported as an error.
  std::ofstream(f.path) << " \u3000\n";
  auto empty = f.store->Reload();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0);
  EXPECT_EQ(f.store->Current()->Size(), 0);
}

TEST(Store, DeletingTheLastEntryPublishesAnEmptyAutomaton) {
  Fixture f(Records({"only"}));
  ASSERT_TRUE(f.store->DeleteEntry("only").has_value());
  EXPECT_EQ(f.store->Current()->Size(), 0);
  // The array-form file is rewritten in the object form, with two-space indent and a trailing
  // newline.
  EXPECT_EQ(ReadAll(f.path), "{\n  \"words\": []\n}\n");
}

TEST(Store, ListIsSortedByBytes) {
  Fixture f(Records({"b", "B", "敏感", "a"}));
  // Byte order: 'B' 0x42 < 'a' 0x61 < 'b' 0x62 < the UTF-8 lead bytes of "敏感", which are 0x80 or
  // above.
  EXPECT_EQ(f.Words(), (Strings{"B", "a", "b", "敏感"}));
  EXPECT_EQ(f.FileWords(), (Strings{"b", "B", "敏感", "a"})) << "stored order is untouched";
}

TEST(Store, NormalizedNamesAddressEntries) {
  Fixture f(Records({"大雷,小雷"}));
  // Both spellings normalise to "大雷,小雷", trimming around each part and turning the full-width
  // comma into ','.
  ASSERT_TRUE(f.store->UpdateEntry({" 大雷 ，小雷", {"High"}, {}}).has_value());
  ASSERT_TRUE(f.store->DeleteEntry("大雷， 小雷").has_value());
  EXPECT_TRUE(f.Words().empty());
}

TEST(Store, AReaderKeepsItsAutomatonAcrossPublishes) {
  Fixture f(Records({"old"}));
  // The held pointer keeps the old automaton alive after later publishes replace it.
  auto held = f.store->Current();
  ASSERT_TRUE(f.store->DeleteEntry("old").has_value());
  ASSERT_TRUE(f.store->AddEntry({"new", {}, {}}).has_value());
  auto matches = held->FindAll("old new");
  ASSERT_EQ(matches.size(), 1u);
  held.reset();
  EXPECT_EQ(matches[0].Word(), "old") << "matches keep their automaton alive";
}

TEST(Store, EntryAddedWithoutLevelsHasNoneUntilReread) {
  Fixture f(Records({"a"}));
  ASSERT_TRUE(f.store->AddEntry({"b", {}, {}}).has_value());
  // Add stores the entry with no levels. The "Low" default is applied only when the file is read
  // again.
  EXPECT_TRUE(f.store->Current()->FindAll("b")[0].Levels().empty());
  ASSERT_TRUE(f.store->Reload().has_value());
  EXPECT_EQ(f.store->Current()->FindAll("b")[0].Levels(), Strings{"Low"});
}

}  // namespace
}  // namespace valdorn::store
