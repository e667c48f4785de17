#include "common/temp_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "common/paths.h"

namespace {

constexpr int kNameAttempts = 10000;

Error RandomNumber(uint32_t& number) {
  while (true) {
    ssize_t n = getrandom(&number, sizeof number, 0);
    if (n == static_cast<ssize_t>(sizeof number)) return Error();
    if (n < 0 && errno != EINTR) return SysError(errno, "getrandom");
  }
}

Error WriteAllTo(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "write", path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

Error CreateTempByData(std::string_view data, mode_t mode, uid_t uid, gid_t gid,
                       std::string_view prefix, std::string& path) {
  path.clear();
  std::string dir = TempDirectory();
  if (dir.back() != '/') dir += '/';
  int fd = -1;
  std::string candidate;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    uint32_t number = 0;
    if (Error err = RandomNumber(number)) return err;
    candidate = dir + std::string(prefix) + std::to_string(number);
    // Secrets go into this file: it is 0600 from its first moment and never follows a link.
    fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Error::FromErrno(errno, "open", candidate);
  }
  if (fd < 0) return Error("open " + candidate + ": no free name found", EEXIST);
  path = candidate;
  Error err = WriteAllTo(fd, data, path);
  // Mode and owner go on the descriptor, so a renamed or replaced path cannot be redirected.
  if (!err && ::fchmod(fd, mode) != 0) err = Error::FromErrno(errno, "chmod", path);
  if (!err && ::fchown(fd, uid, gid) != 0) err = Error::FromErrno(errno, "chown", path);
  if (::close(fd) != 0 && !err) err = Error::FromErrno(errno, "close", path);
  return err;
}

Error DeleteTempFiles(const std::string& path) {
  std::string dir = TempDirectory();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  dir += '/';
  if (path.compare(0, dir.size(), dir) != 0) return Error();
  if (::unlink(path.c_str()) != 0) return Error::FromErrno(errno, "remove", path);
  return Error();
}
