// The run's logger: one line per message on standard error, prefixed with the local date
// and time as "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <string_view>

namespace core {

// Writes "YYYY/MM/DD HH:MM:SS <msg>\n" to standard error in one write.
void LogLine(std::string_view msg);

// Logs the message and ends the process with status 1 at once: no output is flushed or
// closed, so a failed start-up leaves nothing half-written behind.
[[noreturn]] void LogFatal(std::string_view msg);

}  // namespace core
