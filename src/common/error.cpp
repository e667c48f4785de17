#include "common/error.h"

#include <cstring>

Error Error::FromErrno(int errnum, const std::string& op, const std::string& path) {
  std::string cause = std::strerror(errnum);
  // "No such file ..." reads as "no such file ..." in the middle of a sentence.
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z' && (cause.size() < 2 || cause[1] > 'Z'))
    cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  return Error(op + " " + path + ": " + cause, errnum);
}
