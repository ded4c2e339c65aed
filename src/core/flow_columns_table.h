// The data of the optional flows-CSV columns the run keeps per live flow: the totals
// (--flow-stats) and the fingerprints of the flow's own ClientHello (--tls-fingerprints). One
// record per flow, reached through the flow's ColumnsSlot, so that a run without the options
// keeps no more per flow than the slot's four bytes, which fill a hole of the flow record; a run
// with one option keeps only that option's part.
//
// Threads: the main thread takes, reads and releases slots. The SNI step writes a flow's
// fingerprints on whichever thread runs it: the main thread, or a clean-up's examine helper
// (examine_ahead.h), which reaches the record of its flow only. Slots are taken only when a
// packet opens a flow, never during a clean-up, so the chunk lists do not change while helpers
// read them. A finished flow's data are copied into its save job, and the slot of a flow dropped
// by a clean-up's sweep (which may run on helper threads) is released by the main thread after
// the sweep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "commons/flow.h"
#include "commons/flow_stats.h"
#include "commons/output_rows.h"
#include "commons/tls_fingerprints.h"

namespace core {

class FlowColumnsTable {
 public:
  // The slot of a flow without data: a flow made while the run keeps none, or in a test.
  static constexpr std::uint32_t kNoSlot = 0;

  // Keeps the parts of the groups of `groups` that need per-flow data.
  explicit FlowColumnsTable(commons::FlowColumnGroups groups) : groups_(groups) {}

  bool KeepsStats() const { return groups_.flow_stats; }
  bool KeepsFingerprints() const { return groups_.tls_fingerprints; }

  // The slot of a fresh record (zero totals, no fingerprints); never kNoSlot. Throws
  // std::bad_alloc when no record can be had (also past 2^32 - 1 live flows).
  std::uint32_t Take();
  // Only while the table keeps that part.
  commons::FlowStats& Stats(std::uint32_t slot) { return stats_[slot >> kChunkBits][slot & (kChunkRecords - 1)]; }
  std::optional<commons::TlsFingerprints>& Fingerprints(std::uint32_t slot) {
    return fingerprints_[slot >> kChunkBits][slot & (kChunkRecords - 1)];
  }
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

  commons::FlowColumnGroups groups_;
  // One list of chunks per part kept; empty for a part the run does not keep.
  std::vector<std::unique_ptr<commons::FlowStats[]>> stats_;
  std::vector<std::unique_ptr<std::optional<commons::TlsFingerprints>[]>> fingerprints_;
  std::vector<std::uint32_t> free_;  // released slots, served last released first
  std::uint32_t next_ = 1;           // the next slot never handed out (slot 0 is kNoSlot)
};

// Where the SNI step of `flow` puts the fingerprints of its ClientHello (Flow::Get_Set_SNI):
// null when the run keeps none (`table` null or without them; the step then computes none).
inline std::optional<commons::TlsFingerprints>* FingerprintsOut(FlowColumnsTable* table, const commons::Flow& flow) {
  if (table == nullptr || !table->KeepsFingerprints() || flow.ColumnsSlot == FlowColumnsTable::kNoSlot) return nullptr;
  return &table->Fingerprints(flow.ColumnsSlot);
}

}  // namespace core
