// System-call helpers: writing a whole buffer, and the texts of failures.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace capture {

// The operating system's text for errno `err`, starting lower-case ("is a directory"), as
// error texts are joined after a colon: "open /x/y: permission denied".
std::string OsErrorText(int err);
// "<op> <path>: <OsErrorText(err)>", the form every failed file operation is reported in.
std::string OsErrorText(std::string_view op, std::string_view path, int err);

// Writes all `n` bytes to `fd`, again after interrupted or partial writes. Returns 0, or the
// errno of the write that failed (EIO for one that wrote nothing).
int WriteFully(int fd, const char* data, std::size_t n);

}  // namespace capture
