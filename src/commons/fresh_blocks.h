// Large blocks of fresh memory with their pages already touched.
//
// A run over a large capture fills gigabytes of fresh memory (kept payloads, flow records),
// each byte once. The kernel's work on the first touch of every page (zeroing and mapping it)
// would otherwise cost the filling thread about as much as its own work. Once a source has
// handed out a few blocks, helper threads keep a few more ready with their pages touched.
// Small runs never start it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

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
  // `helper_name` names the helper thread. A source and its helper live until the process ends:
  // keep sources in objects that are never destroyed.
  FreshBlocks(const char* helper_name, Shape shape) : name_(helper_name), shape_(shape) {}
  FreshBlocks(const FreshBlocks&) = delete;
  FreshBlocks& operator=(const FreshBlocks&) = delete;

  // A block of the source's shape, owned by the caller from now on. Thread-safe.
  void* Take();

 private:
  static constexpr std::size_t kDirectBeforeHelper = 4;

  void* Allocate() const;
  void Run();

  const char* name_;
  const Shape shape_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<void*> ready_;
  std::size_t direct_ = 0;
  bool started_ = false;
};

}  // namespace commons
