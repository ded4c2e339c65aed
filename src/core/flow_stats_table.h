// The totals of the live flows when the run keeps them (--flow-stats): one record per flow,
// reached through the flow's StatsSlot, so that a run without the option keeps no more per flow
// than the slot's four bytes, which fill a hole of the flow record.
//
// Threads: the main thread alone. A finished flow's totals are copied into its save job, and the
// slot of a flow dropped by a clean-up's sweep (which may run on helper threads) is released by
// the main thread after the sweep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "commons/flow_stats.h"

namespace core {

class FlowStatsTable {
 public:
  // The slot of a flow without totals: a flow made while the run keeps none, or in a test.
  static constexpr std::uint32_t kNoSlot = 0;

  // The slot of a fresh, zeroed record; never kNoSlot. Throws std::bad_alloc when no record can
  // be had (also past 2^32 - 1 live flows).
  std::uint32_t Take();
  commons::FlowStats& At(std::uint32_t slot) { return chunks_[slot >> kChunkBits][slot & (kChunkRecords - 1)]; }
  // The record serves a later flow; kNoSlot is ignored.
  void Release(std::uint32_t slot) {
    if (slot != kNoSlot) free_.push_back(slot);
  }
  // Records in use.
  std::size_t live() const { return next_ - 1 - free_.size(); }

 private:
  // Records come in chunks, which never move: a record stays where it is while the table grows.
  static constexpr unsigned kChunkBits = 14;
  static constexpr std::uint32_t kChunkRecords = std::uint32_t{1} << kChunkBits;

  std::vector<std::unique_ptr<commons::FlowStats[]>> chunks_;
  std::vector<std::uint32_t> free_;  // released slots, served last released first
  std::uint32_t next_ = 1;           // the next slot never handed out (slot 0 is kNoSlot)
};

}  // namespace core
