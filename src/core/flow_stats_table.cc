/*
 * Hands out totals slots, reusing the last released one first, else minting the next and adding a
 * 2^14-record chunk when it starts one.
 */
#include "core/flow_stats_table.h"

#include <new>

namespace core {

std::uint32_t FlowStatsTable::Take() {
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    if (next_ == UINT32_MAX) throw std::bad_alloc();
    slot = next_;
    if ((slot >> kChunkBits) == chunks_.size())
      chunks_.push_back(std::make_unique<commons::FlowStats[]>(kChunkRecords));
    ++next_;
  }
  At(slot) = commons::FlowStats();
  return slot;
}

}  // namespace core
