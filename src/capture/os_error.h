// Error texts of system calls.
#pragma once

#include <string>
#include <string_view>

namespace capture {

// The operating system's text for errno `err`, starting lower-case ("is a directory"), as
// error texts are joined after a colon: "open /x/y: permission denied".
std::string OsErrorText(int err);
// "<op> <path>: <OsErrorText(err)>", the form every failed file operation is reported in.
std::string OsErrorText(std::string_view op, std::string_view path, int err);

}  // namespace capture
