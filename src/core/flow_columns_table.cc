/*
 * Hands out slots: a released one first, else the next unused one, growing each kept part's chunk
 * list when that slot opens a new chunk.
 */
#include "core/flow_columns_table.h"

#include <new>

namespace core {

namespace {

template <typename Record>
void GrowTo(std::vector<std::unique_ptr<Record[]>>& chunks, std::size_t chunk, std::uint32_t records) {
  // Slots are minted one at a time, so slot 16384 (chunk 1) finds one chunk and appends the
  // second.
  if (chunk == chunks.size()) chunks.push_back(std::make_unique<Record[]>(records));
}

}  // namespace

std::uint32_t FlowColumnsTable::Take() {
  std::uint32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    if (next_ == UINT32_MAX) throw std::bad_alloc();
    slot = next_;
    const std::size_t chunk = slot >> kChunkBits;
    if (KeepsStats()) GrowTo(stats_, chunk, kChunkRecords);
    if (KeepsFingerprints()) GrowTo(fingerprints_, chunk, kChunkRecords);
    ++next_;
  }
  if (KeepsStats()) Stats(slot) = commons::FlowStats();
  if (KeepsFingerprints()) Fingerprints(slot).reset();
  return slot;
}

}  // namespace core
