// Examines flows' ClientHellos (commons::Flow::Get_Set_SNI) on helper threads, ahead of one
// thread that goes through the same flows in the same order and needs each result in turn.
//
// A clean-up at the end of a large capture resolves tens of thousands of flows; the
// examination is the costly, self-contained part of each (reassembly, QUIC decryption) and
// depends on nothing but the flow's own records, while everything after it (the carry map,
// the diagnostics, the order of the rows) must stay on one thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "commons/flow.h"

namespace core {

class ExamineAhead {
 public:
  // Starts examining `flows`, in this order, when they are many enough to pay for threads.
  // The order must be the caller's own: a subsequence of the flows it then goes through, best
  // made by the same walk (a list sorted apart from the walk may come out in another order, and
  // its flows would then be touched while a helper examines them).
  // Until Await has returned for a flow, the caller must not touch it, nor any record its
  // packet list holds.
  // `quic` is the run's choice of QUIC versions, handed to each flow's examination.
  ExamineAhead(std::vector<commons::Flow*> flows, commons::QuicVersions quic);
  ~ExamineAhead();
  ExamineAhead(const ExamineAhead&) = delete;
  ExamineAhead& operator=(const ExamineAhead&) = delete;

  // Call for every flow the caller goes through, in its order, before using it; the list
  // must be a subsequence of that order. Returns at once for a flow not listed, else once the
  // flow has been examined (the calling thread lends a hand while it waits).
  void Await(const commons::Flow* f);

 private:
  static constexpr std::size_t kChunk = 16;

  // Examines the next unclaimed chunk; false when none was left.
  bool RunOneChunk();
  void Stop();

  std::vector<commons::Flow*> flows_;
  commons::QuicVersions quic_;
  std::size_t chunks_ = 0;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::atomic<std::size_t> next_chunk_{0};
  std::vector<std::thread> workers_;
  std::size_t pos_ = 0;  // next flow the caller is expected to await
  bool active_ = false;
};

}  // namespace core
