#include "core/logger.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <system_error>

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

// Builds and writes the line on the stack: the heap is what just ran out.
[[noreturn]] void ExitOutOfMemory() {
  if (oom_reported.exchange(true)) {
    for (;;) ::pause();  // the first thread to fail writes the line and ends the process
  }
  const std::atomic<std::uint64_t>* counter = oom_packets.load();
  const unsigned long long packets = counter ? counter->load(std::memory_order_relaxed) : 0;
  char line[96];
  std::size_t n = WritePrefix(line, sizeof line);
  const int k = std::snprintf(line + n, sizeof line - n, "out of memory after %llu packets\n", packets);
  if (k > 0) n += std::min(static_cast<std::size_t>(k), sizeof line - n - 1);
  capture::WriteFully(STDERR_FILENO, line, n);
  // A write that other threads had under way may have put part of a record in a file.
  commons::CutOutputsToWholeRecords();
  std::_Exit(1);
}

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

bool IsOutOfMemory(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::system_error& se) {
    // A thread whose stack cannot be mapped is the same shortage.
    return se.code() == std::errc::not_enough_memory || se.code() == std::errc::resource_unavailable_try_again;
  } catch (...) {
  }
  return false;
}

void OnTerminate() {
  if (std::exception_ptr e = std::current_exception(); e && IsOutOfMemory(e)) ExitOutOfMemory();
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

void ExitOnOutOfMemory(const std::atomic<std::uint64_t>* packets) {
  oom_packets.store(packets);
  static const bool installed = [] {
    tzset();  // loads the time zone now, not when the heap has run out
    std::set_new_handler(ExitOutOfMemory);
    previous_terminate = std::set_terminate(OnTerminate);
    // Takes effect only before OpenSSL's first allocation, as in the program, where no packet
    // has been decrypted yet; later (a second run in one process) the hooks are already set.
    CRYPTO_set_mem_functions(CryptoMalloc, CryptoRealloc, CryptoFree);
    return true;
  }();
  (void)installed;
}

}  // namespace core
