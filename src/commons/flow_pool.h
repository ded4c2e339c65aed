// The pool that flow records come from (flow_pool.cc says how it works).
//
// Who allocates and who frees: records are made on the thread that makes flows (the main
// thread) and may be dropped on any thread: the main thread drops the flows it finishes (a save
// job holds copies of them), and the helper threads of a large clean-up's sweep drop the flows
// below the minimums. A record dropped anywhere serves a later flow. The pool's blocks are
// never given back to the system before the process ends.
//
// Each thread's free records and block are its own (thread-local, no lock); records dropped on a
// thread that makes none travel to the maker through a lock-free stack of chains, handed on
// every 1024 records and when the dropping thread ends.
#pragma once

#include <cstddef>

namespace commons {

class FlowPool {
 public:
  // Every record takes whole cache lines, so that reading one at clean-up touches no line of
  // another.
  static constexpr std::size_t kRecordBytes = 192;

  // A record of kRecordBytes, aligned to a cache line. Throws std::bad_alloc when no block can
  // be had.
  static void* Take();
  // Gives a record back, from any thread; null is ignored.
  static void Give(void* record);

};

}  // namespace commons
