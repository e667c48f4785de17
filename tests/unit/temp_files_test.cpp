/*
 * Checks creating a temporary file from data and deleting one, with deletion limited to regular
 * files below the temporary directory. TmpdirScope points TMPDIR at a directory made for the test.
 * A refused deletion returns no error, so the tests look at the file system as well as at the
 * returned Error.
 */
#include "common/temp_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/process.h"

namespace {

// Sets TMPDIR for one test and restores it afterwards.
class TmpdirScope {
 public:
  explicit TmpdirScope(const std::string& value) {
    // Copied into a string first, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", value.c_str(), 1);
  }
  ~TmpdirScope() {
    // An empty old_ stands for no earlier value, so the variable is removed instead of being set
    // to an empty string.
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
  // With or without a trailing slash, the resulting path must have a single slash before the
  // prefix.
  for (std::string tmpdir : {dir.Path(), dir.Path() + "/"}) {
    TmpdirScope scope(tmpdir);
    std::string path;
    Error err = CreateTempByData("{\"a\": 1}", 0600, getuid(), getgid(), "quillgate-", path);
    ASSERT_FALSE(err) << err.Text();
    std::string expectedPrefix = dir.Path() + "/quillgate-";
    ASSERT_EQ(path.compare(0, expectedPrefix.size(), expectedPrefix), 0) << path;
    // The search starts after the prefix, so digits in the directory's own name do not count.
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
  // A value left from before must be cleared on failure, so a caller cannot take it for a created
  // file.
  std::string path = "stale";
  Error err = CreateTempByData("x", 0600, getuid(), getgid(), "quillgate-", path);
  EXPECT_TRUE(err);
  EXPECT_EQ(path, "");
}

// Each row writes its target afresh, then asks to delete `path` (relative to the base holding
// tmp/, the temporary directory) and checks whether the target is gone.
TEST(TempFiles, DeleteOnlyRegularFilesBelowTheTemporaryDirectory) {
  TempDir base;
  const std::string b = base.Path();
  ASSERT_EQ(mkdir((b + "/tmp").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((b + "/outside").c_str(), 0755), 0);
  // The link dangles for now; the rows below create its target.
  ASSERT_EQ(symlink((b + "/victim.json").c_str(), (b + "/tmp/file-link").c_str()), 0);
  ASSERT_EQ(symlink((b + "/outside").c_str(), (b + "/tmp/dir-link").c_str()), 0);
  ASSERT_EQ(mkfifo((b + "/tmp/fifo").c_str(), 0600), 0);
  struct {
    const char* what;
    // What is passed for deletion, and the file whose fate is checked; they differ in spelling or
    // through a link.
    std::string path, target;
    bool removed;
  } cases[] = {
      {"a file inside", "tmp/a.json", "tmp/a.json", true},
      {"a \".\" element", "tmp/./a.json", "tmp/a.json", true},
      {"a doubled slash", "tmp//a.json", "tmp/a.json", true},
      {"a \"..\" that stays inside", "tmp/sub/../a.json", "tmp/a.json", true},
      {"a file in a subdirectory", "tmp/sub/a.json", "tmp/sub/a.json", true},
      {"a \"..\" that climbs out", "tmp/../victim.json", "victim.json", false},
      {"a sibling sharing the prefix", "tmpx/victim.json", "tmpx/victim.json", false},
      {"a file outside", "victim.json", "victim.json", false},
      {"a link inside to a file outside", "tmp/file-link", "victim.json", false},
      {"a link inside to a directory outside", "tmp/dir-link/victim.json", "outside/victim.json",
       false},
  };
  // The extra slashes show that the directory is cleaned before comparison. The "tmpx" row shows
  // that whole path elements must match, not just leading characters.
  TmpdirScope scope(b + "/tmp//");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target = base.Write(c.target, "{}");
    // The path is cleaned as text: "tmp/sub/../a.json" is deleted although no row has created
    // tmp/sub yet.
    Error err = DeleteTempFiles(b + "/" + c.path);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(access(target.c_str(), F_OK) != 0, c.removed);
    // Clears a target that was kept; for a removed one this fails without effect.
    unlink(target.c_str());
  }
  // Links and other non-regular files are left in place, not only their targets.
  EXPECT_FALSE(DeleteTempFiles(b + "/tmp/file-link"));
  EXPECT_FALSE(DeleteTempFiles(b + "/tmp/fifo"));
  struct stat st {};
  // lstat looks at the link itself. The loop has unlinked victim.json, so a call that follows
  // links would report it missing.
  EXPECT_EQ(lstat((b + "/tmp/file-link").c_str(), &st), 0);
  EXPECT_EQ(lstat((b + "/tmp/fifo").c_str(), &st), 0);
  // A second removal of the same file is a real failure.
  std::string inside = base.Write("tmp/inside.json", "{}");
  EXPECT_FALSE(DeleteTempFiles(inside));
  Error again = DeleteTempFiles(inside);
  EXPECT_EQ(again.Text(), "remove " + inside + ": no such file or directory");
  // The system error number must survive beside the text.
  EXPECT_EQ(again.Errno(), ENOENT);
}

TEST(TempFiles, RelativeTemporaryDirectoryKeepsPathsThatClimbOut) {
  TempDir base;
  base.Write("work/tmp/a.json", "{}");
  std::string victim = base.Write("work/victim.json", "{}");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir((base.Path() + "/work/tmp").c_str()), 0);
  TmpdirScope scope(".");
  // This file exists one level up, so its survival comes from the refusal and not from a wrong
  // name.
  EXPECT_FALSE(DeleteTempFiles("../victim.json"));
  // Lies inside ".", although its cleaned form "a.json" no longer starts with a dot.
  EXPECT_FALSE(DeleteTempFiles("./a.json"));
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(access(victim.c_str(), F_OK), 0);
  EXPECT_NE(access((base.Path() + "/work/tmp/a.json").c_str(), F_OK), 0);
}

}  // namespace
