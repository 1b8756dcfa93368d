// The agent's own files and directories: fixed modes under any umask, no links followed, and
// directories that others may write to refused.
#include "base/own_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace agent::base {
namespace {

namespace fs = std::filesystem;

// A temporary directory for one test (this binary links no test support).
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "own_files.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A strict umask while it lives. This binary runs no other thread that creates files.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(OwnFiles, DirectoriesAndFilesGetTheirModeWhateverTheUmask) {
  Scratch s;
  ASSERT_FALSE(s.path().empty());
  ScopedUmask strict(0277);
  ASSERT_TRUE(MakeOwnDirs(s / "a//b/c/").ok());
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(s / d), 0755u) << d;
  // Existing directories are left as they are.
  ASSERT_EQ(::chmod((s / "a").c_str(), 0700), 0);
  ASSERT_TRUE(MakeOwnDirs(s / "a/b/d").ok());
  EXPECT_EQ(modeOf(s / "a"), 0700u);
  EXPECT_EQ(modeOf(s / "a/b/d"), 0755u);

  const int fd = OpenOwnFile(s / "a/f", O_WRONLY | O_CREAT | O_APPEND, kLogFileMode);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(modeOf(s / "a/f"), 0640u);
  // A file an earlier version left with a wider mode is narrowed when opened.
  ASSERT_EQ(::chmod((s / "a/f").c_str(), 0666), 0);
  const int again = OpenOwnFile(s / "a/f", O_RDWR | O_CREAT | O_APPEND, kSpoolFileMode);
  ASSERT_GE(again, 0);
  EXPECT_EQ(::fcntl(again, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(again);
  EXPECT_EQ(modeOf(s / "a/f"), 0600u);
}

TEST(OwnFiles, ALinkInTheFilesPlaceIsNotFollowed) {
  Scratch s;
  ASSERT_FALSE(s.path().empty());
  ASSERT_EQ(::symlink((s / "target").c_str(), (s / "link").c_str()), 0);
  errno = 0;
  EXPECT_EQ(OpenOwnFile(s / "link", O_WRONLY | O_CREAT | O_APPEND, kLogFileMode), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(fs::exists(s / "target"));  // nothing was created through the link
}

TEST(OwnFiles, DirectoryFailures) {
  Scratch s;
  ASSERT_FALSE(s.path().empty());
  ASSERT_EQ(::close(::open((s / "file").c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  const Status blocked = MakeOwnDirs(s / "file/sub");
  EXPECT_EQ(blocked.message(), "mkdir " + (s / "file/sub") + ": Not a directory");
  EXPECT_FALSE(MakeOwnDirs("").ok());

  const struct {
    mode_t mode;
    bool ok;
  } cases[] = {{0755, true}, {0700, true}, {0775, false}, {0757, false}, {01777, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(s.path().c_str(), c.mode), 0);
    const Status st = CheckNotSharedDir(s.path());
    EXPECT_EQ(st.ok(), c.ok) << std::oct << c.mode;
    if (!c.ok) {
      char want[8];
      std::snprintf(want, sizeof want, "%04o", static_cast<unsigned>(c.mode));
      EXPECT_EQ(st.message(), s.path() + " is writable by group or others (mode " + want + ")");
    }
  }
  ASSERT_EQ(::chmod(s.path().c_str(), 0700), 0);
  EXPECT_FALSE(CheckNotSharedDir(s / "file").ok());
  EXPECT_FALSE(CheckNotSharedDir(s / "missing").ok());
}

}  // namespace
}  // namespace agent::base
