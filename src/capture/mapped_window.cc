#include "capture/mapped_window.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace capture {

namespace {

// The windows mapped now, for the fault handler, which may only read atomics. A window
// occupies a slot from its mapping to its release; with every slot taken no more are mapped
// (the reader reads instead).
constexpr std::size_t kSlots = 1024;
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
};
Slot g_slots[kSlots];
std::mutex g_slots_mu;  // taking and freeing slots; the handler does not lock
std::once_flag g_installed;
struct sigaction g_previous;

// Set while this thread touches a window it has just mapped.
thread_local sigjmp_buf* t_touching = nullptr;

void OnBusError(int sig, siginfo_t* info, void* uctx) {
  if (t_touching != nullptr) siglongjmp(*t_touching, 1);
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (const Slot& s : g_slots) {
    const std::uintptr_t b = s.begin.load(std::memory_order_acquire);
    if (b == 0 || at < b || at >= s.end.load(std::memory_order_acquire)) continue;
    // A page of a window that the file no longer holds: zeros in its place.
    const std::uintptr_t page = at & ~(static_cast<std::uintptr_t>(PageSize()) - 1);
    if (::mmap(reinterpret_cast<void*>(page), PageSize(), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED)
      return;
    break;
  }
  // Not ours: the fault is handled as before, when the access is made again.
  ::sigaction(SIGBUS, &g_previous, nullptr);
}

void Install() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnBusError;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &g_previous);
}

Slot* TakeSlot(std::uintptr_t begin, std::uintptr_t end) {
  std::lock_guard lock(g_slots_mu);
  for (Slot& s : g_slots) {
    if (s.begin.load(std::memory_order_relaxed) != 0) continue;
    s.end.store(end, std::memory_order_release);
    s.begin.store(begin, std::memory_order_release);
    return &s;
  }
  return nullptr;
}

void FreeSlot(std::uintptr_t begin) {
  std::lock_guard lock(g_slots_mu);
  for (Slot& s : g_slots) {
    if (s.begin.load(std::memory_order_relaxed) != begin) continue;
    s.begin.store(0, std::memory_order_release);
    s.end.store(0, std::memory_order_release);
    return;
  }
}

// Reads one byte of every page; false when a page cannot be read.
bool TouchPages(const std::uint8_t* base, std::size_t len) {
  sigjmp_buf jb;
  if (sigsetjmp(jb, 1) != 0) {
    t_touching = nullptr;
    return false;
  }
  t_touching = &jb;
  std::uint8_t sum = 0;
  for (std::size_t at = 0; at < len; at += PageSize()) sum += *static_cast<const volatile std::uint8_t*>(base + at);
  sum += *static_cast<const volatile std::uint8_t*>(base + len - 1);
  t_touching = nullptr;
  asm volatile("" : : "r"(sum));
  return true;
}

}  // namespace

std::size_t PageSize() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

const std::uint8_t* MapWindow(int fd, std::int64_t offset, std::size_t len) {
  if (len == 0) return nullptr;
  std::call_once(g_installed, Install);
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (p == MAP_FAILED) return nullptr;
  auto* base = static_cast<const std::uint8_t*>(p);
  const auto b = reinterpret_cast<std::uintptr_t>(base);
  if (TakeSlot(b, b + len) == nullptr) {
    ::munmap(p, len);
    return nullptr;
  }
  ::madvise(p, len, MADV_SEQUENTIAL);
  if (!TouchPages(base, len)) {
    UnmapWindow(base, len);
    return nullptr;
  }
  return base;
}

void UnmapWindow(const std::uint8_t* base, std::size_t len) {
  FreeSlot(reinterpret_cast<std::uintptr_t>(base));
  ::munmap(const_cast<std::uint8_t*>(base), len);
}

}  // namespace capture
