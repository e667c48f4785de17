/*
 * Fixes how PreprocessJson turns JSON with comments, continued lines and includes into a single
 * string without line breaks. Tables of in-memory texts cover the line rules, and the
 * PreprocessIncludes fixture writes small file trees for lines that start with %. checkJsonError,
 * which compares the first character of an added piece with the end of the text before it, is also
 * tested directly. Errors name the file and line of the offending text, and a failed run leaves
 * the output as it was.
 */
#include "common/preprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include "support/process.h"

namespace {

struct Case {
  const char* name;
  std::string text;
  std::string want;  // the output, or the error text when wantError
  bool wantError = false;
};

std::string Spaces(int n) {
  return std::string(static_cast<size_t>(n), ' ');
}

// Line breaks and trailing white space go, indentation stays. A continued line loses its backslash
// and one blank before it, and the next line loses as many characters as the column. In
// TwoSpacesKeepOneAtJoint the third quote is the sixth character, so six blanks are cut before b;
// one of the two blanks after a remains, giving "a b". A continued line shorter than the column
// adds nothing.
const Case kCases[] = {
    {"CommentsDropIndentKept", "{\n# note\n    \"a\": 1\n}", "{    \"a\": 1}"},
    {"SlashCommentAndIndentedComment", "{\n  // note\n\t# tab\n\"a#b\": \"x # y\"\n}",
     "{\"a#b\": \"x # y\"}"},
    {"UnicodeSpaceBeforeComment", "{\n\u00a0\u2003# note\n}", "{}"},
    // Overlong encodings of a space are invalid UTF-8, not white space: the line is no comment.
    {"OverlongSpaceIsNoSpace", "{\n\xc0\xa0# a\n\xe0\x80\xa0// \"b\"\n}",
     "{\xc0\xa0# a\xe0\x80\xa0// \"b\"}"},
    {"TrailingWhitespaceAndCrRemoved", "[\r\n  1,  \t\r\n  2\r\n]\n", "[  1,  2]"},
    {"EmptyText", "", ""},
    // Continued lines: the column sits after the third quote of a member's text value
    // (4 + 6 + 2 + 3 = 15 here), after the first quote for a list element.
    {"ContinuationAfterThirdQuote",
     "{\n    \"abcdef\": \"part one \\\n" + Spaces(15) + "and two \\\n" + Spaces(15) + "end\"\n}",
     "{    \"abcdef\": \"part oneand twoend\"}"},
    {"TwoSpacesKeepOneAtJoint", "{\n\"k\": \"a  \\\n      b\"\n}", "{\"k\": \"a b\"}"},
    {"ContinuationAfterFirstQuote", "[\n  \"abc \\\n   def\"\n]", "[  \"abcdef\"]"},
    {"ContinuationWithoutQuote", "[\n  1 \\\n    2\n]", "[  12]"},
    {"ThirdPartEndingInBackslashUsesFirstQuote", "[\n\"a\",\"b\\\\ \\\n c\"\n]",
     "[\"a\",\"b\\\\c\"]"},
    {"TabBackslashIsNoContinuation", "[\n\"a\t\\\nx", "[\"a\t\\x"},
    {"LoneBackslashIsNoContinuation", "[\n\\\nx", "[\\x"},
    {"CommentAndIncludeInsideContinuationAreText", "[\n \"x \\\n  # y \\\n  %z\"\n]",
     "[ \"x# y%z\"]"},
    {"ShortLinesInContinuationAddNothing", "[\n    \"abc \\\nx \\\nab", "[    \"abc"},
    {"ContinuationOpenAtEnd", "[\"abc \\", "[\"abc"},
    {"LastContinuedLineIsNotChecked", "{\n\"k\": \"a \\\n      {x\"\n}", "{\"k\": \"a{x\"}"},
    {"TrueFalseAnyCaseBeforeDelimiters", "[\nTRUE\n,\nFalse\n]", "[TRUE,False]"},
    {"ValuesBeforeClosers", "[[\n1\n],[\n\"a\"\n],{\n}\n]", "[[1],[\"a\"],{}]"},
    // Check messages, with the number of the line where the offending text stands.
    {"LineNumbersCountComments", "# a\n// b\n# c\n: 1",
     "Invalid colon (:) in line 4 of file f.json", true},
    {"MissingCommaBeforeMember", "{\n  \"a\": 1\n  \"b\": 2\n}",
     "Invalid quotatine mark (\") in line 3 of file f.json", true},
    {"CommaAfterOpener", "[\n{\n,\n]", "Invalid comma (,) in line 3 of file f.json", true},
    {"CommaAfterNull", "[\nnull\n, 1]", "Invalid comma (,) in line 3 of file f.json", true},
    {"ColonAfterNonQuote", "{\n1\n:", "Invalid colon (:) in line 3 of file f.json", true},
    {"LeftDelimiterAfterBrace", "{\n{", "Invalid left delimiter ({[) in line 2 of file f.json",
     true},
    {"RightDelimiterAfterNull", "{\n\"a\": null\n}",
     "Invalid right delimiter (}]) in line 3 of file f.json", true},
    {"RightDelimiterAfterColon", "{\"a\":\n]",
     "Invalid right delimiter (}]) in line 2 of file f.json", true},
    {"MiddleContinuedLineIsChecked", "{\n\"k\": \"a \\\n      {x \\\n      y\"\n}",
     "Invalid left delimiter ({[) in line 3 of file f.json", true},
};

}  // namespace

TEST(PreprocessJson, TransformsAndChecksLines) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The marker must survive an error, which shows that out is assigned on success only.
    std::string out = "untouched";
    // No case has an include outside a continued line, so f.json serves as a name for the
    // messages.
    Error err = PreprocessJson(c.text, "f.json", out);
    if (c.wantError) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_EQ(out, "untouched");
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(CheckJsonError, FirstCharacterAgainstLastOfTextBefore) {
  // White space at the end of before and at the start of added is passed over: "  [\t" and " ]"
  // meet as [ and ]. The words true and false count as values in any letter case, provided some
  // character stands before them, so "[False" takes a closer while "true" alone takes no comma.
  // null is not such a word. Pieces that start with an ordinary letter, or hold just blanks, pass.
  struct {
    const char* before;
    const char* added;
    bool ok;
  } cases[] = {
      {"", "  \t", true},     {"", "\"a\"", true},    {"", ",", true},
      {"", ":", false},       {"", "{", true},        {"", "]", true},
      {"{", "\"a\"", true},   {"{", "{", false},      {"\"a\" ", ": 1", true},
      {"1", ":", false},      {"[1", ",", true},      {"[x", ",", false},
      {"[ true", "]", true},  {"[ nULl", "]", false}, {"[", "]", true},
      {"[ x", "other", true}, {"{\"a\":", "[", true}, {"\"a\"", "[", false},
      {"  [\t", " ]", true},  {"true", ",", false},   {" \xc2\xa0TRUE ", ",", false},
      {"[False", "}", true},  {" xtrue", ",", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " | " + c.added);
    // Acceptance is all that is compared, so the path and the line number are arbitrary.
    EXPECT_EQ(!checkJsonError(c.before, c.added, "p", 7), c.ok);
  }
}

// The check looks at the end of the output only: a file that starts with many lines of
// non-ASCII white space (kept by the right trim) and goes on with many more lines must not cost
// a walk over all that white space per line. Quadratic, this text took minutes.
TEST(PreprocessJson, LeadingWhiteSpaceRunesDoNotSlowEveryLaterLine) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "\xc2\xa0\n";
  for (int i = 0; i < 100000; ++i) text += "1\n";
  auto start = std::chrono::steady_clock::now();
  std::string out;
  ASSERT_FALSE(PreprocessJson(text, "f.json", out));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Each no-break space is 2 bytes and each digit 1, so every pair of lines leaves 3 bytes once
  // the newlines are gone.
  EXPECT_EQ(out.size(), 100000u * 3);
}

class PreprocessIncludes : public ::testing::Test {
 protected:
  // Preprocesses the file name below the temporary directory as the reader would.
  Error Run(const std::string& name, std::string& out) {
    // The path is passed along with the text because relative includes are looked up from its
    // directory and errors quote it.
    std::string path = dir.Path() + "/" + name;
    return PreprocessJson(ReadFile(path), path, out);
  }
  std::string P(const std::string& name) { return dir.Path() + "/" + name; }
  TempDir dir;
};

TEST_F(PreprocessIncludes, SplicesRelativeAbsoluteAndSlashEndedPaths) {
  dir.Write("x/common.json", "  \"a\": 1,\n# skipped\n");
  dir.Write("x/sub", "  \"b\": 2,\n");
  dir.Write("x/ spaced.json", "  \"c\": 3,\n");
  dir.Write("abs.json", "  \"d\": 4\n");
  // Blanks before the % are mere indentation, but the one after it belongs to the name, so "%
  // spaced.json" finds the file whose name starts with a blank. Slashes at the end of a path are
  // dropped, which turns sub// into the file sub.
  dir.Write("x/base.json", "{\n%common.json\n  %sub//\n% spaced.json\n%" + P("abs.json") + "\n}\n");
  std::string out;
  Error err = Run("x/base.json", out);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "{  \"a\": 1,  \"b\": 2,  \"c\": 3,  \"d\": 4}");
}

TEST_F(PreprocessIncludes, SameFileTwiceIsNoCycle) {
  dir.Write("item.json", "1\n");
  // The first inclusion has ended when the second begins; a file is recursive only while it is
  // still being expanded.
  dir.Write("base.json", "[\n%item.json\n,\n%item.json\n]");
  std::string out;
  ASSERT_FALSE(Run("base.json", out));
  EXPECT_EQ(out, "[1,1]");
}

TEST_F(PreprocessIncludes, RelativeTopPathResolvesAgainstWorkingDirectory) {
  dir.Write("inc.json", "\"v\"\n");
  // chdir changes the whole process, so the old directory is restored before any check on the
  // result can leave the test.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  std::string out;
  Error err = PreprocessJson("[\n%inc.json\n,\n:\n]", "base.json", out);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Invalid colon (:) in line 4 of file base.json");
}

TEST_F(PreprocessIncludes, ErrorsNameTheIncludedFileAndItsLine) {
  // The closing brace in the fifth line follows null, which the check refuses. The path through
  // deep/.. appears in the message in its resolved form.
  dir.Write("deep/c.json", "\n\n# three\n  \"x\": null\n}\n");
  dir.Write("b.json", "%deep/../deep/c.json\n");
  // After "k" in the outer text this colon would be fine, but an included file is checked from an
  // empty text of its own, so it is refused.
  dir.Write("colon.json", ": 1\n");
  struct {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"DepthTwo", "{\n%b.json\n}",
       "Invalid right delimiter (}]) in line 5 of file " + P("deep/c.json")},
      {"FirstLineMeetsEmptyText", "{\"k\"\n%colon.json\n}",
       "Invalid colon (:) in line 1 of file " + P("colon.json")},
      {"Directory", "{\n%deep/\n}", P("deep") + " isn't a file"},
      {"Missing", "{\n%nothere.json\n}",
       "stat " + P("nothere.json") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("top.json", c.text);
    std::string out;
    Error err = Run("top.json", out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
    if (std::string(c.name) == "Missing") {
      EXPECT_EQ(err.Errno(), ENOENT);
    }
  }
}

TEST_F(PreprocessIncludes, UnreadableIncludeReturnsTheReadError) {
  if (geteuid() == 0) {
    // Root reads any file: this test runs again, alone, as nobody.
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    // The leading :: picks the process helper, which the fixture's own Run would hide. The child
    // is this same test binary, filtered to this one test; no longer root, it goes on to the part
    // below.
    RunResult r =
        ::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
               std::filesystem::read_symlink("/proc/self/exe").string(),
               std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Status 0 alone is not enough, since a filter that matches no test also ends with success.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test."), std::string::npos) << r.out << r.err;
    return;
  }
  dir.Write("secret.json", "1", 0);
  dir.Write("top.json", "[\n%secret.json\n]");
  std::string out;
  Error err = Run("top.json", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open " + P("secret.json") + ": permission denied");
}

TEST_F(PreprocessIncludes, CyclesEndWithAnErrorNamingFileAndLine) {
  dir.Write("self.json", "{\n%self.json\n}");
  dir.Write("a.json", "{\n\n%b.json\n}");
  dir.Write("b.json", "# b\n%./a.json\n");
  ASSERT_EQ(symlink(P("a.json").c_str(), P("link.json").c_str()), 0);
  dir.Write("c.json", "%link.json\n");
  struct {
    const char* top;
    std::string want;
  } cases[] = {
      {"self.json",
       "Recursive include (" + P("self.json") + ") in line 2 of file " + P("self.json")},
      {"a.json", "Recursive include (" + P("a.json") + ") in line 2 of file " + P("b.json")},
      {"b.json", "Recursive include (" + P("b.json") + ") in line 3 of file " + P("a.json")},
      // The same file reached under another name is still a cycle.
      {"link.json", "Recursive include (" + P("a.json") + ") in line 2 of file " + P("b.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top);
    std::string out;
    Error err = Run(c.top, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
  // A cycle that does not pass through the top file is found too.
  std::string out;
  Error err = Run("c.json", out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Recursive include (" + P("a.json") + ") in line 2 of file " + P("b.json"));
}

// Files that include the next one twice: with text in every file the expanded size is what
// ends it; with files that hold nothing but the includes, their number. Either way the error
// comes long before the 2^n reads.
TEST_F(PreprocessIncludes, ExpansionsThatDoubleAtEveryStepAreCapped) {
  // The filler is a comment and leaves nothing in the output, so the size limit must count the
  // text read: at some 4000 bytes a file, 16 MiB is passed after about 4200 reads, well before
  // 65536 includes. In the second case a file is about 20 bytes, so 65536 includes come to little
  // over 1 MB and the count strikes first. Without that cap the last of its 25 files would be read
  // 2^24 times.
  struct {
    const char* what;
    int files;
    std::string filler;
    std::string wantStart, wantEnd;
  } cases[] = {
      {"text in every file", 21, "#" + std::string(4000, 'x') + "\n", "read " + P("s/f"),
       ".json: configuration too large with its includes (over 16 MiB)"},
      {"nothing but includes", 25, "",
       "Too many includes (over 65536) in line 2 of file " + P("s/f"), ".json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.files; ++i) {
      // The last file includes nothing, so the chain is finite and free of cycles; the caps alone
      // can end it early.
      std::string next = "%f" + std::to_string(i + 1) + ".json\n";
      dir.Write("s/f" + std::to_string(i) + ".json",
                c.filler + (i + 1 < c.files ? next + next : ""));
    }
    std::string out = "untouched";
    Error err = Run("s/f0.json", out);
    ASSERT_TRUE(err);
    // Start and end are compared separately because the number of the file where the limit strikes
    // stands between them.
    EXPECT_TRUE(err.Text().starts_with(c.wantStart)) << err.Text();
    EXPECT_TRUE(err.Text().ends_with(c.wantEnd)) << err.Text();
    EXPECT_EQ(out, "untouched");
    std::filesystem::remove_all(P("s"));
  }
}
