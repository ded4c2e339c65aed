// The run's logger: one line per message on standard error, prefixed with the local date
// and time as "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace core {

// Writes "YYYY/MM/DD HH:MM:SS <msg>\n" to standard error in one write.
void LogLine(std::string_view msg);

// Logs the message and ends the process with status 1 at once: no output is flushed or
// closed, so a failed start-up leaves nothing half-written behind.
[[noreturn]] void LogFatal(std::string_view msg);

// From now on, running out of memory on any thread (a failed allocation, OpenSSL's included, or
// a std::bad_alloc that no one catches) logs the one line "out of memory after <N> packets", N
// read from `*packets` (0 when null), and ends the process with status 1 at once, also when
// several threads fail together; every CSV file being written ends on its last whole record.
// The counter must stay alive until it is replaced by another call. A thread that cannot be
// started for want of threads rather than memory (ulimit -u) ends the process the same way,
// with the line "thread limit reached after <N> packets".
void ExitOnOutOfMemory(const std::atomic<std::uint64_t>* packets);

// Ends the run at a fault it cannot go on from, from any thread, as running out of memory does:
// logs `msg` (its first 199 bytes) and ends the process with status 1 at once, every CSV file
// being written cut back to its last whole record; one line even when several threads fail.
[[noreturn]] void EndRunOnFault(std::string_view msg);

}  // namespace core
