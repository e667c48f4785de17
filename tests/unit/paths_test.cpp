/*
 * Checks ReadWholeFile at its size cap and on sources whose length is not known beforehand, a
 * device and a pipe.
 */
#include "common/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "support/process.h"

namespace {

// Sparse files of any size cost no disk and read fast.
std::string SparseFile(const TempDir& dir, const std::string& name, off_t size) {
  std::string path = dir.Write(name, "");
  EXPECT_EQ(truncate(path.c_str(), size), 0);
  return path;
}

TEST(ReadWholeFile, ReadsUpToTheCapAndRefusesMore) {
  TempDir dir;
  std::string text;
  std::string atCap = SparseFile(dir, "at-cap", kMaxFileSize);
  ASSERT_FALSE(ReadWholeFile(atCap, text));
  EXPECT_EQ(text.size(), kMaxFileSize);

  // /dev/zero never ends, so the cap must also hold while reading; the stale text shows that a
  // refusal clears the output.
  for (std::string path :
       {SparseFile(dir, "over-cap", kMaxFileSize + 1), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    text = "stale";
    Error err = ReadWholeFile(path, text);
    EXPECT_EQ(err.Text(), "read " + path + ": file too large (over 16 MiB)");
    EXPECT_EQ(err.Errno(), EFBIG);
    EXPECT_EQ(text, "");
  }
}

TEST(ReadWholeFile, ReadsPipesToTheirEnd) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string data(200000, 'p');
  // 200000 bytes exceed a Linux pipe's default buffer, so writing needs a thread of its own while
  // this one reads. write may take just a part, hence the loop.
  std::thread writer([&] {
    for (size_t done = 0; done < data.size();) {
      ssize_t n = write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Without this close the reader would wait for an end that never comes.
    close(fds[1]);
  });
  std::string text;
  Error err = ReadWholeFile("/dev/fd/" + std::to_string(fds[0]), text);
  writer.join();
  close(fds[0]);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(text, data);
}

}  // namespace
