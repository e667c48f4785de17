/*
 * Checks reading one configuration file and the ordered search for one: home directory,
 * executable's directory, then the system file. Each test writes real files into a TempDir, passes
 * the two directory lookups in as callables through ConfigSources, and compares exit code, path,
 * abort message and warnings with exact text. The user name stored in a file tells which candidate
 * was read. Two tests change the working directory, which belongs to the whole process, so they
 * put it back before their checks.
 */
#include "config/read_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "support/process.h"

namespace {

// The comment line is not valid JSON, so this text decodes only if preprocessing removes it first.
const char kGood[] = "{\n  # who runs the tunnels\n  \"user\": \"nobody\"\n}\n";
const char kOther[] = "{\"user\": \"other\"}";

// A lookup that gives dir, or fails with the text when dir is absent.
std::function<Error(std::string&)> Lookup(std::optional<std::string> dir) {
  // Capturing dir by value lets the returned function outlive the argument. On failure out is left
  // untouched.
  return [dir](std::string& out) {
    if (!dir) return Error("lookup failed");
    out = *dir;
    return Error();
  };
}

}  // namespace

class ReadConfigFileTest : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(ReadConfigFileTest, DecodesOverTheRecord) {
  std::string path = dir.Write("c.json", kGood);
  Config cfg;
  // Set before the read and absent from the file: decoding must overwrite only the keys it finds.
  cfg.Group = "kept";
  Error err = ReadConfigFile(path, cfg);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cfg.User, "nobody");
  EXPECT_EQ(cfg.Group, "kept");
}

TEST_F(ReadConfigFileTest, FailuresAndTheMissingFileKind) {
  dir.Write("file", "{}");
  dir.Write("syntax.json", "{\n\"a\": 1\n\"b\": 2\n}");
  dir.Write("decode.json", "{\"user\": 5}");
  // A line starting with % includes another file. The missing include must be reported under its
  // own path, with the same kind as a missing top-level file.
  dir.Write("incmissing.json", "{\n%gone.json\n}");
  std::string d = dir.Path();
  struct {
    const char* name;
    std::string path;
    std::string want;  // the error text, or its start when prefix
    // What IsMissingFile must answer. A parent that is a regular file gives "not a directory",
    // which does not count as missing.
    bool missing;
    bool prefix = false;
  } cases[] = {
      {"Missing", d + "/none.json", "stat " + d + "/none.json: no such file or directory", true},
      {"IncludesMissing", d + "/incmissing.json",
       "stat " + d + "/gone.json: no such file or directory", true},
      {"ParentIsAFile", d + "/file/c.json", "stat " + d + "/file/c.json: not a directory", false},
      {"Directory", d + "/", d + "/ isn't a file", false},
      {"Preprocessing", d + "/syntax.json",
       "Invalid quotatine mark (\") in line 3 of file " + d + "/syntax.json", false},
      {"Decoding", d + "/decode.json", "cannot decode", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    Error err = ReadConfigFile(c.path, cfg);
    ASSERT_TRUE(err);
    // Only the start of a decoding error is pinned; the detail after it may vary.
    if (c.prefix)
      EXPECT_EQ(err.Text().substr(0, c.want.size()), c.want);
    else
      EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(IsMissingFile(err), c.missing);
  }
}

// The search, with the home and executable lookups and the system file under a test's control.
TEST(FindAndReadConfig, CandidatesInOrder) {
  TempDir t;
  std::string d = t.Path();
  t.Write("home/quillgate.json", kGood);
  t.Write("exec/quillgate.json", kOther);
  t.Write("sys/config.json", kOther);
  t.Write("badhome/quillgate.json", "{\n:\n}");
  t.Write("inchome/quillgate.json", "%missing.json\n");
  t.Write("plainfile", "x");
  // Writing a file below it turns quillgate.json itself into a directory.
  t.Write("dirhome/quillgate.json/x", "");
  struct {
    const char* name;
    // Directories to which quillgate.json is joined; nullopt makes that lookup fail. The joined
    // path is cleaned, so "/home//" gives "/home/quillgate.json".
    std::optional<std::string> home, exec;
    // A complete file path, unlike the two directories above.
    std::string system;
    std::string wantPath;  // on success
    // 0 when a file was read, 2 when no candidate exists, 3 when one exists but cannot be read,
    // which ends the search even if a later candidate is good.
    int wantCode = 0;
    std::string wantFormat = "", wantArg = "", wantErr = "";
    int wantWarnings = 0;
  } cases[] = {
      {"Home", d + "/home", d + "/exec", d + "/sys/config.json", d + "/home/quillgate.json"},
      {"HomeTrailingSlash", d + "/home//", d + "/exec", d + "/sys/config.json",
       d + "/home/quillgate.json"},
      {"ExecWhenHomeHasNone", d + "/exec/..", d + "/exec", d + "/sys/config.json",
       d + "/exec/quillgate.json"},
      {"SystemWhenNeitherHas", d, d, d + "/sys/config.json", d + "/sys/config.json"},
      {"HomeIncludingMissingIsPassedOver", d + "/inchome", d + "/exec", "",
       d + "/exec/quillgate.json"},
      {"HomeLookupFailsWarns", std::nullopt, d + "/exec", "", d + "/exec/quillgate.json", 0, "", "",
       "", 1},
      {"BothLookupsFailWarnTwice", std::nullopt, std::nullopt, d + "/sys/config.json",
       d + "/sys/config.json", 0, "", "", "", 2},
      {"NothingFound", d, d, d + "/none.json", "", 2, "Cannot find configuration file.", "", ""},
      {"NothingFoundAfterWarning", d, std::nullopt, d + "/none.json", "", 2,
       "Cannot find configuration file.", "", "", 1},
      {"BrokenHomeStopsTheSearch", d + "/badhome", d + "/exec", d + "/sys/config.json", "", 3,
       "Failed to read configuration file: %s.", d + "/badhome/quillgate.json",
       "Invalid colon (:) in line 2 of file " + d + "/badhome/quillgate.json"},
      {"HomeIsAFile", d + "/plainfile", d + "/exec", d + "/sys/config.json", "", 3,
       "Failed to read configuration file: %s.", d + "/plainfile/quillgate.json",
       "stat " + d + "/plainfile/quillgate.json: not a directory"},
      {"CandidateIsADirectory", d + "/dirhome", d + "/exec", "", "", 3,
       "Failed to read configuration file: %s.", d + "/dirhome/quillgate.json",
       d + "/dirhome/quillgate.json isn't a file"},
      {"SystemFileBroken", d, d, d + "/badhome/quillgate.json", "", 3,
       "Failed to read configuration file: %s.", d + "/badhome/quillgate.json",
       "Invalid colon (:) in line 2 of file " + d + "/badhome/quillgate.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigSources sources{Lookup(c.home), Lookup(c.exec), c.system};
    Config cfg;
    // The empty first argument stands for no --config option, so the search runs.
    ConfigOutcome out = findAndReadConfig("", sources, cfg);
    EXPECT_EQ(out.exitCode, c.wantCode);
    EXPECT_EQ(out.path, c.wantPath);
    EXPECT_EQ(out.abort.format, c.wantFormat);
    EXPECT_EQ(out.abort.arg, c.wantArg);
    EXPECT_EQ(out.abort.err.Text(), c.wantErr);
    // Must be an ASSERT, because warnings[0] is indexed below.
    ASSERT_EQ(static_cast<int>(out.warnings.size()), c.wantWarnings);
    if (c.wantWarnings > 0) {
      // Home is looked up first, so its warning leads when both lookups fail.
      EXPECT_EQ(out.warnings[0].format,
                c.home ? "Failed to fetch executable path." : "Failed to fetch home path.");
      EXPECT_EQ(out.warnings[0].err.Text(), "lookup failed");
    }
    if (c.wantCode == 0) {
      EXPECT_EQ(cfg.User, c.wantPath.find("/home/") != std::string::npos ? "nobody" : "other");
    }
  }
}

TEST(FindAndReadConfig, EmptyHomeFormsARelativeCandidate) {
  TempDir t;
  t.Write("quillgate.json", kGood);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(t.Path().c_str()), 0);
  Config cfg;
  // An empty home must yield "quillgate.json", not "/quillgate.json", which would look in the root
  // directory.
  ConfigOutcome empty = findAndReadConfig("", {Lookup(""), Lookup("/nowhere"), "/nowhere"}, cfg);
  // No sub directory exists here, so "./sub/.." can only be reduced as text.
  ConfigOutcome relative =
      findAndReadConfig("", {Lookup("./sub/.."), Lookup("/nowhere"), "/nowhere"}, cfg);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.path, "quillgate.json");
  EXPECT_EQ(relative.path, "quillgate.json");
}

TEST(FindAndReadConfig, ConfigOptionIsReadWithoutSearch) {
  TempDir t;
  t.Write("home/quillgate.json", kGood);
  t.Write("sub/c.json", kOther);
  // Both lookups lead to a good file with user "nobody", so reading "other" proves that no search
  // took place.
  ConfigSources sources{Lookup(t.Path() + "/home"), Lookup(t.Path() + "/home"), ""};
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(t.Path().c_str()), 0);
  Config cfg;
  ConfigOutcome relative = findAndReadConfig("./sub//c.json", sources, cfg);
  // Uses the same cfg, so the later check of User also shows that this failed read left it alone.
  ConfigOutcome missing = findAndReadConfig("sub/../none.json", sources, cfg);
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_EQ(relative.exitCode, 0);
  EXPECT_EQ(relative.path, "./sub//c.json");  // as typed
  EXPECT_EQ(cfg.User, "other");
  // A missing --config file is a read failure, whatever the search would have found.
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_EQ(missing.abort.format, "Failed to read configuration file: %s.");
  // A failure names the absolute, cleaned path: "sub/../none.json" becomes "none.json" below the
  // working directory, while a success keeps the path as typed.
  EXPECT_EQ(missing.abort.arg, t.Path() + "/none.json");
  EXPECT_EQ(missing.abort.err.Text(), "stat " + t.Path() + "/none.json: no such file or directory");
}
