/*
 * Exercises GetPassword with descriptor 0 redirected: the fixture keeps a copy of the real
 * standard input, each test puts a pipe, the null device or nothing in its place, and the prompt
 * lands in a second pipe. Ask makes one call and hands back both the line and the error. Output
 * comes last in a test, since it closes the end that prompts are written to.
 */
#include "password/password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace {

// Replaces standard input with a pipe (or a file) for one test, restoring it afterwards; the
// prompt's output goes to a second pipe.
class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedStdin_ = dup(0);
    ASSERT_GE(savedStdin_, 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    outRead_ = out[0];
    outWrite_ = out[1];
  }
  void TearDown() override {
    dup2(savedStdin_, 0);
    close(savedStdin_);
    close(outRead_);
    if (outWrite_ >= 0) close(outWrite_);
  }

  // Standard input reads input, then ends.
  void FeedStdin(const std::string& input) {
    // The join comes before anything reads, so input has to fit in the pipe's own buffer or the
    // test hangs; the longest used here is 10006 bytes.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    std::thread writer([fd = in[1], input] {
      (void)!write(fd, input.data(), input.size());
      close(fd);
    });
    dup2(in[0], 0);
    close(in[0]);
    writer.join();
  }

  // Everything written to the output stream so far.
  std::string Output() {
    // read reports the end only once no write end is open. The -1 keeps TearDown from closing the
    // descriptor twice.
    close(outWrite_);
    outWrite_ = -1;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(outRead_, buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }

  std::string Ask(const std::string& prompt, Error& err) {
    // A non-empty start value shows that GetPassword replaces the line even when it fails.
    std::string line = "stale";
    err = GetPassword(prompt, outWrite_, line);
    return line;
  }

  int savedStdin_ = -1, outRead_ = -1, outWrite_ = -1;
};

TEST_F(PasswordTest, PipedLinesReachTheirPromptsInOrderTrimmed) {
  FeedStdin("  first phrase \nsecond\r\n\n\u00a0\u3000wide\u2003\tlast");
  struct Step {
    const char* line;
    const char* err;  // "" for none
  };
  // The fourth line has no newline, so its text arrives together with EOF; the fifth call finds
  // nothing left.
  const Step steps[] = {
      {"first phrase", ""}, {"second", ""}, {"", ""}, {"wide\u2003\tlast", "EOF"}, {"", "EOF"}};
  for (const auto& s : steps) {
    Error err;
    EXPECT_EQ(Ask("Enter k pass phrase: ", err), s.line);
    EXPECT_EQ(err ? err.Text() : "", s.err);
  }
  std::string expected;
  for (int i = 0; i < 5; ++i) expected += "Enter k pass phrase: \n";
  EXPECT_EQ(Output(), expected);
}

TEST_F(PasswordTest, EmptyPromptWritesOnlyTheNewline) {
  FeedStdin("x\n");
  Error err;
  EXPECT_EQ(Ask("", err), "x");
  EXPECT_FALSE(err);
  EXPECT_EQ(Output(), "\n");
}

TEST_F(PasswordTest, LineLongerThanTheBufferIsReadWhole) {
  std::string longLine(10000, 'p');
  FeedStdin(longLine + "\nnext\n");
  Error err;
  EXPECT_EQ(Ask("", err), longLine);
  EXPECT_EQ(Ask("", err), "next");
  EXPECT_FALSE(err);
  Ask("", err);
  EXPECT_EQ(err.Text(), "EOF");
}

TEST_F(PasswordTest, NullDeviceIsACharacterDeviceThatEndsAtOnce) {
  int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  dup2(null, 0);
  close(null);
  Error err;
  EXPECT_EQ(Ask("P: ", err), "");  // stty complains on standard error; the read goes ahead
  EXPECT_EQ(err.Text(), "EOF");
  EXPECT_EQ(Output(), "P: \n");
}

TEST_F(PasswordTest, ClosedStandardInputIsAnError) {
  // TearDown's dup2 brings descriptor 0 back from the saved copy.
  close(0);
  Error err;
  EXPECT_EQ(Ask("P: ", err), "");
  EXPECT_TRUE(err);
  EXPECT_EQ(Output(), "P: \n");
}

}  // namespace
