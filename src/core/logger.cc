#include "core/logger.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "base/stage.h"
#include "capture/os_error.h"
#include "commons/whole_records.h"

namespace core {

namespace {

// Writes the line prefix, the local time as "YYYY/MM/DD HH:MM:SS ", into `out` (at least 32
// bytes) without touching the heap; returns its length.
std::size_t WritePrefix(char* out, std::size_t size) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return std::strftime(out, size, "%Y/%m/%d %H:%M:%S ", &local);
}

}  // namespace

void LogLine(std::string_view msg) {
  char prefix[32];
  std::string line(prefix, WritePrefix(prefix, sizeof prefix));
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  capture::WriteFully(STDERR_FILENO, line.data(), line.size());  // nowhere left to report a failure
}

void LogFatal(std::string_view msg) {
  LogLine(msg);
  std::_Exit(1);
}

namespace {

std::atomic<const std::atomic<std::uint64_t>*> oom_packets{nullptr};
std::atomic<bool> oom_reported{false};
std::terminate_handler previous_terminate = nullptr;

// Writes `line` (prefix and line feed added) and ends the process with status 1, once for the
// whole process: a thread that comes second waits for the first to end it. Builds the line on
// the stack, as the heap may be what just ran out.
[[noreturn]] void EndRun(const char* line) {
  if (oom_reported.exchange(true)) {
    for (;;) ::pause();
  }
  char text[256];
  std::size_t n = WritePrefix(text, sizeof text);
  const int k = std::snprintf(text + n, sizeof text - n, "%s\n", line);
  if (k > 0) n += std::min(static_cast<std::size_t>(k), sizeof text - n - 1);
  capture::WriteFully(STDERR_FILENO, text, n);
  // A write that other threads had under way may have put part of a record in a file.
  commons::CutOutputsToWholeRecords();
  std::_Exit(1);
}

// "<what> after <N> packets", N from the run's counter.
[[noreturn]] void EndRunAfterPackets(const char* what) {
  const std::atomic<std::uint64_t>* counter = oom_packets.load();
  const unsigned long long packets = counter ? counter->load(std::memory_order_relaxed) : 0;
  char line[96];
  std::snprintf(line, sizeof line, "%s after %llu packets", what, packets);
  EndRun(line);
}

[[noreturn]] void ExitOutOfMemory() { EndRunAfterPackets("out of memory"); }

// OpenSSL allocates with malloc, past the new handler: a failure there would come back as a
// failed key derivation or decryption, and a QUIC flow would lose its name without a word.
void* CryptoMalloc(std::size_t n, const char*, int) {
  void* p = std::malloc(n);
  if (p == nullptr && n != 0) ExitOutOfMemory();
  return p;
}
void* CryptoRealloc(void* p, std::size_t n, const char*, int) {
  void* q = std::realloc(p, n);
  if (q == nullptr && n != 0) ExitOutOfMemory();
  return q;
}
void CryptoFree(void* p, const char*, int) { std::free(p); }

// A thread that could not be started fails with EAGAIN both when its stack cannot be mapped
// (memory) and when the process or its user may have no more threads (ulimit -u, a cgroup's
// pids.max). A mapping of a thread stack's size tells the two apart: it fails as the stack did
// only when memory is short.
bool StackCanBeMapped() {
  std::size_t size = 8 << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return false;
  ::munmap(p, size);
  return true;
}

enum class Shortage { kNone, kMemory, kThreads };

Shortage ShortageOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return Shortage::kMemory;
  } catch (const std::system_error& se) {
    if (se.code() == std::errc::not_enough_memory) return Shortage::kMemory;
    if (se.code() == std::errc::resource_unavailable_try_again) {
      return StackCanBeMapped() ? Shortage::kThreads : Shortage::kMemory;
    }
  } catch (...) {
  }
  return Shortage::kNone;
}

void OnTerminate() {
  if (std::exception_ptr e = std::current_exception()) {
    switch (ShortageOf(e)) {
      case Shortage::kMemory: ExitOutOfMemory();
      case Shortage::kThreads: EndRunAfterPackets("thread limit reached");
      case Shortage::kNone: break;
    }
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

// A stage thread's failure (base/stage.h): a shortage ends the run as above, anything else with
// a line naming the stage.
[[noreturn]] void OnStageFailure(const char* stage, std::exception_ptr e) {
  switch (ShortageOf(e)) {
    case Shortage::kMemory: ExitOutOfMemory();
    case Shortage::kThreads: EndRunAfterPackets("thread limit reached");
    case Shortage::kNone: break;
  }
  const char* what = "unknown failure";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    char line[200];
    std::snprintf(line, sizeof line, "internal error on %s: %s", stage, x.what());
    EndRun(line);
  } catch (...) {
  }
  char line[200];
  std::snprintf(line, sizeof line, "internal error on %s: %s", stage, what);
  EndRun(line);
}

}  // namespace

void ExitOnOutOfMemory(const std::atomic<std::uint64_t>* packets) {
  oom_packets.store(packets);
  static const bool installed = [] {
    tzset();  // loads the time zone now, not when the heap has run out
    std::set_new_handler(ExitOutOfMemory);
    previous_terminate = std::set_terminate(OnTerminate);
    base::SetStageFailureHandler(OnStageFailure);
    // Takes effect only before OpenSSL's first allocation, as in the program, where no packet
    // has been decrypted yet; later (a second run in one process) the hooks are already set.
    CRYPTO_set_mem_functions(CryptoMalloc, CryptoRealloc, CryptoFree);
    return true;
  }();
  (void)installed;
}

void EndRunOnFault(std::string_view msg) {
  char line[200];
  const std::size_t n = std::min(msg.size(), sizeof line - 1);
  std::memcpy(line, msg.data(), n);
  line[n] = '\0';
  EndRun(line);
}

}  // namespace core
