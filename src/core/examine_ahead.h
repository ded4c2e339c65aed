// Examines flows' ClientHellos (commons::Flow::Get_Set_SNI) on helper threads, ahead of one
// thread that goes through the same flows in the same order and needs each result in turn.
//
// A clean-up at the end of a large capture resolves tens of thousands of flows; the
// examination is the costly, self-contained part of each (reassembly, QUIC decryption) and
// depends on nothing but the flow's own records, while everything after it (the carry map,
// the diagnostics, the order of the rows) must stay on one thread.
//
// What is shared while helpers run. A helper examines a listed flow: it reads the flow's
// `FiveTuple`, `Packets` (with the payload bytes they hold) and `ColumnsSlot`, and writes its
// `SNI`, `ALPN`, `SniSuccessDetail` and `ChParseFailureDetail` and, when the run keeps
// fingerprints, the fingerprints record of the flow's slot in the run's FlowColumnsTable,
// nothing else (the table's chunk lists stay as they are: no slot is taken while helpers run). Until Await has returned
// for a flow, the caller may read that flow's `Closed` and `FlowID` (to decide where the flow goes), and nothing else
// of it: they are fields of their own, which no helper reads or writes, and were written before the helpers started.
// Everything a helper wrote is the caller's once Await has returned for that flow.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "base/stage.h"
#include "commons/flow.h"
#include "core/flow_columns_table.h"

namespace core {

class ExamineAhead {
 public:
  // Starts examining `flows`, in this order, on `helpers` threads when they are many enough to
  // pay for threads (none: the caller examines every flow itself).
  // The order must be the caller's own: a subsequence of the flows it then goes through, best
  // made by the same walk (a list sorted apart from the walk may come out in another order, and
  // its flows would then be touched while a helper examines them).
  // Until Await has returned for a flow, the caller must not touch it, nor any record its
  // packet list holds. `helpers` threads examine (0: none); `quic` is the run's choice of QUIC
  // versions, handed to each flow's examination.
  // `settled`: the flows' kept payloads hold their bytes. `columns`: the run's table of the
  // optional columns' data (null: none), where each flow's fingerprints go when it keeps them.
  ExamineAhead(std::vector<commons::Flow*> flows, std::size_t helpers, commons::QuicVersions quic,
               const commons::CopiesSettled& settled, FlowColumnsTable* columns = nullptr);
  // Stops the helpers. A walk that did not meet every listed flow in the list's order is a
  // fault of the caller (it may have touched a flow a helper was examining): it ends the process
  // with a message, unless the walk is being left by an exception.
  ~ExamineAhead();
  ExamineAhead(const ExamineAhead&) = delete;
  ExamineAhead& operator=(const ExamineAhead&) = delete;

  // Call for every flow the caller goes through, in its order, before using it; the list
  // must be a subsequence of that order. Returns at once for a flow not listed, else once the
  // flow has been examined (the calling thread lends a hand while it waits).
  void Await(const commons::Flow* f);

 private:
  static constexpr std::size_t kChunk = 16;

  void ExamineChunk(std::size_t c);
  void Stop();

  std::vector<commons::Flow*> flows_;
  commons::QuicVersions quic_;
  commons::CopiesSettled settled_;
  FlowColumnsTable* columns_;
  std::size_t chunks_ = 0;
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::optional<base::ParallelLoop> helpers_;  // over the chunks, while they run
  std::size_t pos_ = 0;                        // next listed flow the caller is expected to await
};

}  // namespace core
