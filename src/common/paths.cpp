/*
 * Works out paths as text and reads files into memory. JoinPath, DirPath and AbsPath build on
 * CleanPath, so a path they return is already in its shortest form; AbsPath alone asks the system,
 * for the working directory. ReadFileNotDir checks the status first and then hands over to
 * ReadWholeFile.
 */
#include "common/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/format.h"

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only a real name can be cancelled: "a/b/../c" gives "a/c", but in "../../x" both ".."
      // stay.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      // ".." above the root is the root; above a relative start it stays.
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // "a/.." leaves no parts, and an empty path would name nothing.
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" gives "/"; without it the empty prefix would become ".".
  return CleanPath(path.substr(0, slash + 1));
}

Error SysError(int errnum, const std::string& op) {
  // FromErrno gives "<op> <path>: <cause>" with the cause in lower case; drop the path slot.
  Error err = Error::FromErrno(errnum, op, "");
  std::string text = err.Text();
  text.erase(op.size(), 1);
  return Error(text, errnum);
}

Error AbsPath(std::string_view path, std::string& abs) {
  if (!path.empty() && path[0] == '/') {
    abs = CleanPath(path);
    return {};
  }
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too short for the path; it doubles until the path fits.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return SysError(errno, "getwd");
    buf.resize(buf.size() * 2);
  }
  abs = JoinPath(buf.data(), path);
  return {};
}

Error ReadWholeFile(const std::string& path, std::string& text) {
  text.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  char buf[65536];
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = Error::FromErrno(errno, "read", path);
    if (n <= 0) break;
    // Checked before appending, so text never exceeds kMaxFileSize; a file of exactly that size is
    // still accepted.
    if (text.size() + static_cast<size_t>(n) > kMaxFileSize) {
      // clear() could keep the capacity; the swap releases the memory.
      std::string().swap(text);
      err = Error("read " + path + ": file too large (over 16 MiB)", EFBIG);
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return err;
}

Error ReadFileNotDir(const std::string& path, std::string& text, struct stat& st) {
  // st is filled before the read, so it is valid even when the read fails.
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat", path);
  if (S_ISDIR(st.st_mode)) return Error(Format("%s isn't a file", {path}));
  return ReadWholeFile(path, text);
}
