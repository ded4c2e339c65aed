// Flow records come from a pool of their own.
//
// A capture of many short flows holds millions of them at once, made one after the other on
// the main thread and read again at clean-up in an order unrelated to where they lie. The pool
// hands them out from large blocks in huge pages (so that those reads seldom miss the
// address-translation cache) whose pages helper threads touch ahead of use, and takes them
// back on a free list of the thread that drops them: a record costs neither the heap's
// bookkeeping nor, on a fresh page, the kernel's first-touch work on the main thread.
// Blocks are never given back: the records of a finished run serve the next.
//
// Under a sanitizer the records are ordinary heap blocks, so that it still sees each one's life.
#include <cstddef>
#include <new>

#include "commons/flow.h"
#include "commons/fresh_blocks.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FLOWSIFT_HEAP_FLOWS 1
#endif

namespace commons {

#ifdef FLOWSIFT_HEAP_FLOWS

void* Flow::operator new(std::size_t size) { return ::operator new(size); }
void Flow::operator delete(void* p) { ::operator delete(p); }

#else

namespace {

constexpr std::size_t kBlockBytes = kHugePageBytes;
// Whole cache lines: a record's reads at clean-up touch no line of another record.
constexpr std::size_t kRecordBytes = (sizeof(Flow) + 63) / 64 * 64;

// The records of one thread: its free list, then what is left of its block.
struct ThreadPool {
  void* free = nullptr;  // each free record starts with the next one's address
  char* next = nullptr;
  char* end = nullptr;
};
thread_local ThreadPool t_pool;

}  // namespace

void* Flow::operator new(std::size_t) {
  static_assert(alignof(Flow) <= 64);
  ThreadPool& pool = t_pool;
  if (pool.free != nullptr) {
    void* r = pool.free;
    pool.free = *static_cast<void**>(r);
    return r;
  }
  if (pool.next == pool.end) {
    static FreshBlocks* blocks = new FreshBlocks("flowsift-flows", {kBlockBytes, true, 8, 2});  // never destroyed
    pool.next = static_cast<char*>(blocks->Take());
    pool.end = pool.next + kBlockBytes / kRecordBytes * kRecordBytes;
  }
  void* r = pool.next;
  pool.next += kRecordBytes;
  return r;
}

void Flow::operator delete(void* p) {
  if (p == nullptr) return;
  ThreadPool& pool = t_pool;
  *static_cast<void**>(p) = pool.free;
  pool.free = p;
}

#endif

}  // namespace commons
