/*
 * Exercises the file helpers in a fresh temporary directory: read errors and their kinds, writing
 * a new file without following links at its name, exclusive private temporary files, and splitting
 * a path into directory and base name.
 */
#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace valdorn::base {
namespace {

using testing::ReadAll;
using testing::TempDir;

TEST(ReadFile, MissingFileIsRecognisable) {
  TempDir dir;
  auto r = ReadFile(dir.File("nope.json"));
  ASSERT_FALSE(r.has_value());
  // The missing-file error carries the NotExist kind, so callers can test for it without matching
  // text. Reading a directory fails with a different message.
  EXPECT_TRUE(r.error().Is(ErrorKind::NotExist));
  EXPECT_EQ(r.error().message, "open " + dir.File("nope.json") + ": no such file or directory");
  auto d = ReadFile(dir.path());
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().message.find("is a directory"), std::string::npos);
}

TEST(WriteNewFile, NeverWritesThroughALinkPlantedAtTheName) {
  TempDir dir;
  const std::string victim = dir.Write("victim", "secret");
  const std::string tmp = dir.File("words.json.tmp");
  // A symlink to another file is planted at the target name. The write must replace the link
  // rather than write through it, so the victim's content stays unchanged.
  ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
  ASSERT_TRUE(WriteNewFile(tmp, "new", 0644).has_value());
  EXPECT_EQ(ReadAll(victim), "secret");
  EXPECT_EQ(ReadAll(tmp), "new");
  EXPECT_FALSE(std::filesystem::is_symlink(tmp));

  const std::string hard = dir.File("hard.tmp");
  // A hard link shares the victim's inode, so writing in place would change the victim too. Its
  // unchanged content shows the name was given a new file.
  ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);
  ASSERT_TRUE(WriteNewFile(hard, "other", 0644).has_value());
  EXPECT_EQ(ReadAll(victim), "secret");
}

TEST(WriteNewFile, FailsWhenADirectoryStandsInTheWay) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("busy.tmp"));
  EXPECT_FALSE(WriteNewFile(dir.File("busy.tmp"), "x", 0644).has_value());
}

TEST(CreateTempFile, ExclusiveAndPrivate) {
  TempDir dir;
  auto a = CreateTempFile(dir.path(), "stats.json.", ".tmp");
  auto b = CreateTempFile(dir.path(), "stats.json.", ".tmp");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Two calls with the same prefix and suffix yield distinct names. The file is created with mode
  // 0600 and its name starts with the directory and prefix, while a missing directory makes
  // creation fail.
  EXPECT_NE(a->name, b->name);
  struct stat st{};
  ASSERT_EQ(::fstat(a->fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(a->name.rfind(dir.path() + "/stats.json.", 0), 0u);
  ::close(a->fd);
  ::close(b->fd);
  EXPECT_FALSE(CreateTempFile(dir.File("missing"), "x.", ".tmp").has_value());
}

TEST(DirAndBaseName, Split) {
  EXPECT_EQ(DirName("words.json"), ".");
  EXPECT_EQ(DirName("/data/words.json"), "/data");
  EXPECT_EQ(DirName("/words.json"), "/");
  EXPECT_EQ(BaseName("/data/words.json"), "words.json");
  EXPECT_EQ(BaseName("words.json"), "words.json");
}

}  // namespace
}  // namespace valdorn::base
