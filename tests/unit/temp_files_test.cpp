#include "common/temp_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.h"

namespace {

// Sets TMPDIR for one test and restores it afterwards.
class TmpdirScope {
 public:
  explicit TmpdirScope(const std::string& value) {
    if (const char* old = getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirScope() {
    if (old_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_.c_str(), 1);
  }

 private:
  std::string old_;
};

TEST(TempFiles, CreatesPrivateFileWithPrefixInTmpdir) {
  TempDir dir;
  for (std::string tmpdir : {dir.Path(), dir.Path() + "/"}) {
    TmpdirScope scope(tmpdir);
    std::string path;
    Error err = CreateTempByData("{\"a\": 1}", 0600, getuid(), getgid(), "quillgate-", path);
    ASSERT_FALSE(err) << err.Text();
    std::string expectedPrefix = dir.Path() + "/quillgate-";
    ASSERT_EQ(path.compare(0, expectedPrefix.size(), expectedPrefix), 0) << path;
    EXPECT_NE(path.find_first_of("0123456789", expectedPrefix.size()), std::string::npos);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(path), "{\"a\": 1}");
    EXPECT_FALSE(DeleteTempFiles(path));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
  }
}

TEST(TempFiles, MissingDirectoryFailsWithoutPath) {
  TmpdirScope scope("/nonexistent-qg-dir");
  std::string path = "stale";
  Error err = CreateTempByData("x", 0600, getuid(), getgid(), "quillgate-", path);
  EXPECT_TRUE(err);
  EXPECT_EQ(path, "");
}

TEST(TempFiles, DeleteOnlyBelowTheTemporaryDirectory) {
  TempDir base;
  std::string tmp = base.Path() + "/tmp";
  std::string inside = base.Write("tmp/inside.json", "{}");
  std::string sibling = base.Write("tmpother/file.json", "{}");
  std::string outside = base.Write("elsewhere.json", "{}");
  TmpdirScope scope(tmp + "//");
  EXPECT_FALSE(DeleteTempFiles(outside));
  EXPECT_FALSE(DeleteTempFiles(sibling));
  EXPECT_FALSE(DeleteTempFiles(inside));
  EXPECT_EQ(access(outside.c_str(), F_OK), 0);
  EXPECT_EQ(access(sibling.c_str(), F_OK), 0);
  EXPECT_NE(access(inside.c_str(), F_OK), 0);
  // A second removal of the same file is a real failure.
  EXPECT_TRUE(DeleteTempFiles(inside));
}

}  // namespace
