/*
 * Keeps pools of large memory blocks whose pages were touched in advance. Take pops a ready block
 * when one exists and otherwise allocates on the calling thread. Once a source has made more than
 * kDirectBeforeHelper blocks that way, and helpers are enabled, it starts shape_.helpers threads
 * running Run, which refill ready_ up to shape_.ready. A process-wide list of sources lets
 * StopFreshBlockHelpers stop every source's helpers.
 */
#include "commons/fresh_blocks.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

namespace commons {

namespace {

constexpr std::size_t kPage = 4096;

// Every source, for StopFreshBlockHelpers; sources are never destroyed.
base::Mutex sources_mu;
std::vector<FreshBlocks*> sources GUARDED_BY(sources_mu);
std::atomic<bool> helpers_on{true};

}  // namespace

FreshBlocks::FreshBlocks(const char* helper_name, Shape shape) : name_(helper_name), shape_(shape) {
  base::MutexLock lock(sources_mu);
  sources.push_back(this);
}

void SetFreshBlockHelpers(bool on) { helpers_on.store(on); }

void StopFreshBlockHelpers() {
  std::vector<FreshBlocks*> all;
  {
    base::MutexLock lock(sources_mu);
    // Copied so that sources_mu is not held while helpers are joined.
    all = sources;
  }
  for (FreshBlocks* s : all) s->StopHelpers();
}

void FreshBlocks::StopHelpers() {
  std::vector<base::StageThread> helpers;
  {
    base::MutexLock lock(mu_);
    stop_ = true;
    // Joined outside mu_, because a helper needs mu_ to see stop_ and exit.
    helpers.swap(helpers_);
  }
  wake_.notify_all();
  for (base::StageThread& t : helpers) t.Join();
  base::MutexLock lock(mu_);
  stop_ = false;
  started_ = false;
  // A later Take counts four more direct blocks before it restarts the helpers.
  direct_ = 0;
}

void* MapHugePages(std::size_t bytes) {
  // A mapping one huge page larger, trimmed on both sides to the aligned block.
  const std::size_t span = bytes + kHugePageBytes;
  void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(m);
  // Example: start 0x7f0000100000 rounds up to at 0x7f0000200000, so 1 MiB is cut from the head
  // and 1 MiB from the tail.
  const std::uintptr_t at = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (at != start) ::munmap(m, at - start);
  if (const std::size_t tail = start + span - (at + bytes); tail != 0)
    ::munmap(reinterpret_cast<void*>(at + bytes), tail);
  void* p = reinterpret_cast<void*>(at);
  ::madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void UnmapHugePages(void* p, std::size_t bytes) { ::munmap(p, bytes); }

void* FreshBlocks::Allocate() const {
  return shape_.huge_pages ? MapHugePages(shape_.bytes) : ::operator new(shape_.bytes);
}

void* FreshBlocks::Take() {
  {
    base::MutexLock lock(mu_);
    if (!ready_.empty()) {
      void* b = ready_.back();
      ready_.pop_back();
      // ready_ is now below shape_.ready, so a waiting helper may refill it.
      wake_.notify_one();
      return b;
    }
    // ++direct_ runs only before the start, so the fifth direct block starts the helpers.
    if (!started_ && ++direct_ > kDirectBeforeHelper && helpers_on.load(std::memory_order_relaxed)) {
      started_ = true;
      helpers_.reserve(shape_.helpers);
      for (std::size_t i = 0; i < shape_.helpers; ++i) helpers_.emplace_back(name_, [this] { Run(); });
    }
  }
  return Allocate();
}

void FreshBlocks::Run() {
  for (;;) {
    {
      base::MutexLock lock(mu_);
      // The analysis does not follow the lock into the wait's predicate.
      wake_.wait(mu_, [this]() NO_THREAD_SAFETY_ANALYSIS { return stop_ || ready_.size() < shape_.ready; });
      if (stop_) return;
    }
    void* b = Allocate();
    volatile std::uint8_t* bytes = static_cast<std::uint8_t*>(b);
    // One write per 4 KiB page makes the kernel map each page on this thread; volatile keeps the
    // writes.
    for (std::size_t at = 0; at < shape_.bytes; at += kPage) bytes[at] = 0;
    base::MutexLock lock(mu_);
    ready_.push_back(b);
  }
}

}  // namespace commons
