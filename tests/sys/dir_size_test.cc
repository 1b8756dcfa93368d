// The apparent size of a tree: a tree of files, hard and symbolic links and subdirectories
// against "du -b", a link given as the start, the walk's bounds, and a start that is missing.
#include "sys/dir_size.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fake_shell.h"
#include "live_command.h"
#include "support/temp_dir.h"
#include "sys/text.h"

namespace agent::sys {
namespace {

namespace fs = std::filesystem;

void writeBytes(const fs::path& p, size_t n) { std::ofstream(p) << std::string(n, 'x'); }

// spool/ with files of odd sizes, an empty and a nested subdirectory, a file hard-linked in two
// places (and one more link of it outside the tree), links to a file, to a directory outside and
// to nothing, and a FIFO.
fs::path makeTree(const testsupport::TempDir& dir) {
  const fs::path top = dir / "spool";
  fs::create_directories(top / "empty");
  fs::create_directories(top / "a/b/c");
  writeBytes(top / "1700000000", 4'090'001);
  writeBytes(top / "a/part", 12'345);
  writeBytes(top / "a/b/c/deep", 7);
  writeBytes(top / "a/b/linked", 100'000);
  fs::create_hard_link(top / "a/b/linked", top / "again");
  fs::create_hard_link(top / "a/b/linked", dir / "outside-link");
  fs::create_directories(dir / "elsewhere");
  writeBytes(dir / "elsewhere/big", 9'000'000);  // must not be counted through the link
  fs::create_symlink(dir / "elsewhere", top / "to-dir");
  fs::create_symlink("1700000000", top / "to-file");
  fs::create_symlink("missing", top / "dangling");
  ::mkfifo((top / "fifo").c_str(), 0600);
  return top;
}

uint64_t duBytes(const std::string& path) {
  const testing::CommandRun du = testing::RunCommand({"du", "-s", "-b", path});
  EXPECT_EQ(du.error, "") << path;
  uint64_t n = 0;
  EXPECT_TRUE(ParseU64(Fields(du.out).empty() ? "" : Fields(du.out)[0], n)) << du.out;
  return n;
}

TEST(ApparentSize, AgreesWithDuOnATreeOfLinksAndDirectories) {
  if (!testing::OnPath("du")) GTEST_SKIP() << "du is not installed";
  testsupport::TempDir dir("dir_size");
  const fs::path top = makeTree(dir);
  for (const fs::path& p : {top, top / "a", top / "to-dir", top / "1700000000"}) {
    const auto got = ApparentSize(p.string());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_TRUE(got->Complete);
    EXPECT_EQ(got->Bytes, duBytes(p.string())) << p;
  }
  // The hard-linked file once, the link to the directory as the link alone.
  const auto all = ApparentSize(top.string());
  EXPECT_GT(all->Bytes, 4'090'001u + 12'345 + 7 + 100'000);
  EXPECT_LT(all->Bytes, 4'090'001u + 12'345 + 7 + 2 * 100'000);
  EXPECT_EQ(all->Entries, 14u);
}

TEST(ApparentSize, BoundsStopTheWalkWithWhatItCounted) {
  testsupport::TempDir dir("dir_size_bounds");
  const fs::path top = dir / "t";
  fs::create_directories(top / "1/2/3");
  writeBytes(top / "1/2/3/f", 1000);
  const auto whole = ApparentSize(top.string());
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_TRUE(whole->Complete);
  EXPECT_EQ(whole->Entries, 5u);

  const auto shallow = ApparentSize(top.string(), kMaxDirEntries, 2);  // 3 is counted, not entered
  ASSERT_TRUE(shallow.ok());
  EXPECT_FALSE(shallow->Complete);
  EXPECT_EQ(shallow->Entries, 4u);
  EXPECT_EQ(shallow->Bytes, whole->Bytes - 1000);

  const auto few = ApparentSize(top.string(), 3);
  ASSERT_TRUE(few.ok());
  EXPECT_FALSE(few->Complete);
  EXPECT_EQ(few->Entries, 3u);
  EXPECT_LT(few->Bytes, whole->Bytes);

  const auto exact = ApparentSize(top.string(), 5);  // the bound reached, not crossed
  EXPECT_TRUE(exact->Complete);

  EXPECT_FALSE(ApparentSize((dir / "missing").string()).ok());
}

}  // namespace
}  // namespace agent::sys
