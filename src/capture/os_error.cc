/*
 * Turns errno values into lower-case texts for "op path: text" messages, and writes a buffer whole
 * through short and interrupted writes.
 */
#include "capture/os_error.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace capture {

std::string OsErrorText(int err) {
  std::string s = std::strerror(err);
  // "Permission denied" -> "permission denied"; a text that starts with an acronym keeps it.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string OsErrorText(std::string_view op, std::string_view path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += OsErrorText(err);
  return s;
}

int WriteFully(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    // An interrupted write wrote nothing, so the same bytes are tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    // A write that takes no bytes would repeat without end, so it is reported as EIO.
    if (w == 0) return EIO;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

}  // namespace capture
