#include "capture/mapped_window.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/thread_annotations.h"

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
base::Mutex g_slots_mu;  // taking and freeing slots; the handler does not lock
std::once_flag g_installed;
struct sigaction g_previous;
// The page size, read before the handler is installed: sysconf is not safe in a handler.
std::uintptr_t g_page = 0;

// Set while this thread touches a window it has just mapped. Only the thread itself reads it,
// in the handler that interrupts it: the signal fences keep the compiler from moving the
// touches out of the span in which it is set.
thread_local sigjmp_buf* t_touching = nullptr;

// Runs on the thread whose access faulted; does only what is safe in a signal handler: atomic
// loads, a system call made directly (errno kept), siglongjmp and sigaction.
void OnBusError(int sig, siginfo_t* info, void* uctx) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (t_touching != nullptr) siglongjmp(*t_touching, 1);
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (const Slot& s : g_slots) {
    const std::uintptr_t b = s.begin.load(std::memory_order_acquire);
    if (b == 0 || at < b || at >= s.end.load(std::memory_order_acquire)) continue;
    // A page of a window that the file no longer holds: zeros in its place. The reader finds
    // the file shorter than the windows it mapped and reports that it changed while read.
    const int saved = errno;
    const long r =
        ::syscall(SYS_mmap, at & ~(g_page - 1), g_page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = saved;
    if (r != -1) return;
    break;
  }
  // Not a window's: the process's earlier disposition takes the fault.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(sig, info, uctx);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(sig);
    return;
  }
  // The default action, when the access is made again.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGBUS, &dfl, nullptr);
}

void Install() {
  g_page = static_cast<std::uintptr_t>(PageSize());
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnBusError;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &g_previous);
}

Slot* TakeSlot(std::uintptr_t begin, std::uintptr_t end) {
  base::MutexLock lock(g_slots_mu);
  for (Slot& s : g_slots) {
    if (s.begin.load(std::memory_order_relaxed) != 0) continue;
    s.end.store(end, std::memory_order_release);
    s.begin.store(begin, std::memory_order_release);
    return &s;
  }
  return nullptr;
}

void FreeSlot(std::uintptr_t begin) {
  base::MutexLock lock(g_slots_mu);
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
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::uint8_t sum = 0;
  for (std::size_t at = 0; at < len; at += PageSize()) sum += *static_cast<const volatile std::uint8_t*>(base + at);
  sum += *static_cast<const volatile std::uint8_t*>(base + len - 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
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
