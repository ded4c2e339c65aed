// Flow records come from a pool of their own.
//
// A capture of many short flows holds millions of them at once, made one after the other on
// the main thread and read again at clean-up in an order unrelated to where they lie. The pool
// hands them out from large blocks in huge pages (so that those reads seldom miss the
// address-translation cache) whose pages helper threads touch ahead of use: a record costs
// neither the heap's bookkeeping nor, on a fresh page, the kernel's first-touch work on the
// main thread. Blocks are never given back: the records of a finished run serve the next.
//
// A thread that makes records keeps those it drops on a free list of its own, which serves it
// first. A thread that only drops them (a record may end on any thread) gathers them into
// chains and hands each chain, and whatever it holds when it ends, to a stack shared by all
// threads; a thread that makes records takes that stack whole when its own list runs dry. So a
// record dropped anywhere serves a later flow, and the maker pays one atomic exchange per
// chain. Pushes never take single records off the stack, which keeps it free of ABA.
//
// Under AddressSanitizer free records (and the unused rest of a block) are poisoned, so that a
// use after a drop is caught as it would be for a heap block, and the blocks are scanned for
// pointers as the heap is, so that what live records own is never taken for a leak.
#include "commons/flow_pool.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "commons/flow.h"
#include "commons/fresh_blocks.h"
#include "commons/sanitizers.h"

#if FLOWSIFT_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace commons {

namespace {

constexpr std::size_t kBlockBytes = kHugePageBytes;
constexpr std::size_t kRecordBytes = FlowPool::kRecordBytes;
static_assert(kRecordBytes % 64 == 0 && sizeof(Flow) <= kRecordBytes && alignof(Flow) <= 64);
constexpr std::size_t kBlockRecords = kBlockBytes / kRecordBytes;
// Records a thread that makes none gathers before it hands them on: the hand-over's atomic
// operation and the maker's exchange are paid once per chain.
constexpr std::size_t kChainRecords = 1024;

// Each free record starts with the next one's address; under AddressSanitizer that word is
// opened only while the pool reads or writes it.
void* NextOf(void* r) {
  FLOWSIFT_UNPOISON(r, sizeof(void*));
  void* next = *static_cast<void**>(r);
  FLOWSIFT_POISON(r, sizeof(void*));
  return next;
}

void SetNext(void* r, void* next) {
  FLOWSIFT_UNPOISON(r, sizeof(void*));
  *static_cast<void**>(r) = next;
  FLOWSIFT_POISON(r, sizeof(void*));
}

FreshBlocks& Blocks() {
  static FreshBlocks* blocks = new FreshBlocks("flowsift-flows", {kBlockBytes, true, 8, 2});  // never destroyed
  return *blocks;
}

// Chains handed on by threads that make no records, linked one after the other.
std::atomic<void*> handed{nullptr};

void HandOn(void* first, void* last) {
  void* top = handed.load(std::memory_order_relaxed);
  do {
    SetNext(last, top);
  } while (!handed.compare_exchange_weak(top, first, std::memory_order_release, std::memory_order_relaxed));
}

// The records of one thread. Trivially destructible: a thread_local with a destructor would be
// registered through the C library's allocator on the thread's first use, which can fail under
// a memory limit. The end of the thread is seen through a thread-specific key instead.
struct ThreadPool {
  void* free = nullptr;
  // While the thread has made no record: the last record of `free`, and how many it holds (at
  // least).
  void* last = nullptr;
  std::size_t held = 0;
  char* next = nullptr;  // what is left of the thread's block
  char* end = nullptr;
  bool makes = false;
  bool watched = false;  // its end is seen
};
thread_local ThreadPool t_pool;

pthread_key_t thread_end_key;

// A thread ends: its free records and the rest of its block go to the shared stack.
void AtThreadEnd(void*) {
  ThreadPool& pool = t_pool;
  for (; pool.next != pool.end; pool.next += kRecordBytes) {
    SetNext(pool.next, pool.free);
    pool.free = pool.next;
  }
  if (pool.free != nullptr) {
    void* last = pool.free;
    for (void* n = NextOf(last); n != nullptr; n = NextOf(last)) last = n;
    HandOn(pool.free, last);
  }
  // A record dropped later on this thread (by another thread-specific destructor) starts over,
  // and is seen again.
  pool = ThreadPool{};
}

void WatchEnd(ThreadPool& pool) {
  static const bool key_made = pthread_key_create(&thread_end_key, AtThreadEnd) == 0;
  // Any value but null: the key's destructor runs for threads that set one. If this fails, the
  // thread's free records stay with it when it ends.
  if (key_made) pthread_setspecific(thread_end_key, &pool);
  pool.watched = true;
}

[[gnu::noinline]] void* MakeRecord(ThreadPool& pool) {
  if (!pool.makes) {
    pool.makes = true;
    if (!pool.watched) WatchEnd(pool);
  }
  if (handed.load(std::memory_order_relaxed) != nullptr) {
    if (void* r = handed.exchange(nullptr, std::memory_order_acquire)) {
      pool.free = NextOf(r);
      return r;
    }
  }
  if (pool.next == pool.end) {
    pool.next = static_cast<char*>(Blocks().Take());
    pool.end = pool.next + kBlockRecords * kRecordBytes;
#if FLOWSIFT_UNDER_ASAN
    __lsan_register_root_region(pool.next, kBlockRecords * kRecordBytes);
    FLOWSIFT_POISON(pool.next, kBlockRecords * kRecordBytes);
#endif
  }
  void* r = pool.next;
  pool.next += kRecordBytes;
  return r;
}

[[gnu::noinline]] void DroppedBeforeMaking(ThreadPool& pool, void* p) {
  if (pool.free == nullptr) pool.last = p;
  pool.free = p;
  if (!pool.watched) WatchEnd(pool);
  if (++pool.held >= kChainRecords) {
    HandOn(pool.free, pool.last);
    pool.free = nullptr;
    pool.held = 0;
  }
}

}  // namespace

void* FlowPool::Take() {
  ThreadPool& pool = t_pool;
  void* r = pool.free;
  if (r != nullptr) {
    pool.free = NextOf(r);
  } else {
    r = MakeRecord(pool);
  }
  FLOWSIFT_UNPOISON(r, sizeof(Flow));
  return r;
}

void FlowPool::Give(void* p) {
  if (p == nullptr) return;
  ThreadPool& pool = t_pool;
#if FLOWSIFT_UNDER_ASAN
  // The blocks are scanned for pointers: what the dead record pointed to is no longer held.
  std::memset(p, 0, sizeof(Flow));
  FLOWSIFT_POISON(p, kRecordBytes);
#endif
  SetNext(p, pool.free);
  if (pool.makes) {
    pool.free = p;
    return;
  }
  DroppedBeforeMaking(pool, p);
}


void* Flow::operator new(std::size_t) { return FlowPool::Take(); }
void Flow::operator delete(void* p) { FlowPool::Give(p); }

}  // namespace commons
