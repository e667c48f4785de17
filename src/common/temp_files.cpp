#include "common/temp_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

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

// The components of a cleaned path, without "." (which a cleaned path holds only alone).
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  for (size_t i = 0; i <= path.size();) {
    size_t end = std::min(path.find('/', i), path.size());
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = end + 1;
  }
  return parts;
}

// True when the cleaned path lies below the cleaned dir, compared by whole components (/tmp is
// no prefix of /tmpx/a); below then holds the components after dir.
bool PathBelow(std::string_view dir, std::string_view path, std::vector<std::string>& below) {
  if (dir.starts_with('/') != path.starts_with('/')) return false;
  std::vector<std::string> d = Components(dir), p = Components(path);
  if (p.size() <= d.size() || !std::equal(d.begin(), d.end(), p.begin())) return false;
  below.assign(p.begin() + static_cast<std::ptrdiff_t>(d.size()), p.end());
  // A cleaned path keeps ".." only at its start: one left here climbs out of a relative dir.
  return std::find(below.begin(), below.end(), "..") == below.end();
}

// Removes the regular file reached from dir through below without following any symbolic link
// on the way: a link planted in the shared temporary directory must not redirect the removal.
// Anything else reached so (a link, a directory, a device) is left alone.
Error RemoveRegularFileBelow(const std::string& dir, const std::vector<std::string>& below,
                             const std::string& path) {
  auto failed = [&path](int errnum) { return Error::FromErrno(errnum, "remove", path); };
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  for (size_t i = 0; i + 1 < below.size(); ++i) {
    int next = ::openat(fd, below[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int errnum = errno;
    ::close(fd);
    // A link or a file where a directory should be: not a path to a file of ours.
    if (next < 0) return errnum == ENOTDIR || errnum == ELOOP ? Error() : failed(errnum);
    fd = next;
  }
  const char* name = below.back().c_str();
  struct stat st;
  Error err;
  if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    err = failed(errno);
  else if (S_ISREG(st.st_mode) && ::unlinkat(fd, name, 0) != 0)
    err = failed(errno);
  ::close(fd);
  return err;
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
  std::string dir = CleanPath(TempDirectory());
  std::vector<std::string> below;
  if (!PathBelow(dir, CleanPath(path), below)) return Error();
  return RemoveRegularFileBelow(dir, below, path);
}
