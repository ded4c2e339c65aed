// Large blocks of fresh memory with their pages already touched.
//
// A run over a large capture fills gigabytes of fresh memory (kept payloads, flow records),
// each byte once. The kernel's work on the first touch of every page (zeroing and mapping it)
// would otherwise cost the filling thread about as much as its own work. Once a source has
// handed out a few blocks, helper threads keep a few more ready with their pages touched.
// Small runs never start it.
//
// Threads: any thread may take blocks from a source and give memory back to it; the source's
// helper threads only make blocks. The lists of blocks ready and given back, and the counts of
// blocks made before the helpers start, are shared by all of them under the source's mutex. A
// block belongs to the thread that took it from then on; the source keeps no reference to it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <vector>

#include "base/stage.h"
#include "base/thread_annotations.h"

namespace commons {

// The huge page size the large blocks and arrays of a run are laid out for.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// `bytes` of zeroed memory mapped straight from the kernel, aligned to a huge page and asked
// to be backed by huge pages (only a hint: without transparent huge pages it works the same).
// Throws std::bad_alloc when the address space runs out. Give it back with UnmapHugePages and
// the same size.
void* MapHugePages(std::size_t bytes);
void UnmapHugePages(void* p, std::size_t bytes);

class FreshBlocks {
 public:
  struct Shape {
    std::size_t bytes;
    // false: a heap block, freed with ::operator delete(p). true: memory mapped straight from
    // the kernel in whole huge pages (asked for, only a hint), aligned to them and never given
    // back; `bytes` is then a multiple of the huge page. (Mapped directly, blocks made on the
    // helper thread reserve no address space in a heap of its own beside them.)
    bool huge_pages;
    // Blocks the helpers keep ready: enough to cover the filling thread's bursts, and memory
    // held ahead of use.
    std::size_t ready;
    // Helper threads: more than one where the filling thread takes blocks faster than one
    // thread gets the kernel to map them.
    std::size_t helpers;
  };
  // `helper_name` names the helper threads. A source lives until the process ends (keep sources
  // in objects that are never destroyed); its helpers start when it is first used in a run and
  // are joined when the run ends (StopFreshBlockHelpers).
  FreshBlocks(const char* helper_name, Shape shape);
  FreshBlocks(const FreshBlocks&) = delete;
  FreshBlocks& operator=(const FreshBlocks&) = delete;

  // A block of the source's shape, owned by the caller from now on. Thread-safe.
  void* Take() EXCLUDES(mu_);

  // Stops and joins the helpers; a later Take() may start them again. Blocks they made stay
  // ready.
  void StopHelpers() EXCLUDES(mu_);

 private:
  static constexpr std::size_t kDirectBeforeHelper = 4;

  void* Allocate() const;
  void Run() EXCLUDES(mu_);

  const char* name_;
  const Shape shape_;
  base::Mutex mu_;
  std::condition_variable_any wake_;          // a helper waits on it for room in ready_
  std::vector<void*> ready_ GUARDED_BY(mu_);  // made by the helpers
  std::size_t direct_ GUARDED_BY(mu_) = 0;    // blocks made by takers before the helpers start
  bool started_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<base::StageThread> helpers_ GUARDED_BY(mu_);
};

// Whether sources start helper threads at all (page pre-touching); set before a run starts.
void SetFreshBlockHelpers(bool on);
// Stops and joins the helper threads of every source: the end of a run.
void StopFreshBlockHelpers();

}  // namespace commons
