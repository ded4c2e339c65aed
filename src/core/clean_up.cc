#include "core/clean_up.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "base/stage.h"
#include "core/examine_ahead.h"
#include "core/flow_columns_table.h"
#include "core/flow_step.h"
#include "core/radix_sort.h"
#include "core/sni_resolution.h"

namespace core {

namespace {

using commons::Flow;
using commons::FlowPtr;
using commons::Instant;

// Which flows a clean-up closes, and which closed flows it keeps.
struct ClosingRules {
  Instant now;
  bool final;
  const SavedIds& saved_ids;
  std::int64_t min_packets;
  capture::Duration min_duration;

  // The test never reopens a flow that a split closed.
  bool Closes(const Flow& f) const { return f.Closed || final || now > capture::Add(f.EndTime, core::TIME_BUFFER); }
  // Flows below the minimums are dropped unless they continue an earlier flow (or are in
  // `saved_ids`: part of their packets are written already).
  bool PassesFilters(const Flow& f) const {
    const capture::Duration duration = capture::Sub(f.EndTime, f.StartTime);
    const auto count = static_cast<std::int64_t>(f.Packets.size());
    return f.Continuation || (duration >= min_duration && count >= min_packets);
  }
};

// One entry of the clean-up's order: a key that keeps flows, or one of its closed flows that
// still needs its ClientHello examined. Every entry carries the id of its key's oldest flow
// before any was dropped, and each key's entry comes before those of its flows (which follow in
// list order). Ids are unique to a key, so one stable sort by that id puts the keys in the order
// the later passes go through them and each flow to examine where those passes meet it.
struct OrderEntry {
  std::int64_t oldest = 0;
  union {
    FlowTable::FlowList* flows;  // a key: the first entry with its `oldest`
    Flow* flow;                  // a flow to examine: any later one
  };
};

// What the sweep over the table leaves for the later passes.
struct Sweep {
  std::vector<OrderEntry> order;  // in slot order
  std::size_t to_examine = 0;     // entries of `order` that are flows
  bool any_empty = false;         // a key is left without flows: its slot goes
  Instant earliest_open = capture::kMaxInstant;
  std::uint64_t dropped = 0;  // closed flows below the minimums
  // The column-data slots of the dropped flows, released by the main thread after the sweep.
  std::vector<std::uint32_t> released_slots;
};

// One key's share of the sweep. Idle flows close, and closed flows below the minimums are
// dropped (counted and freed, nothing more). Flows that stay open move their payloads out of
// the shared blocks, which can then go with the flows finished around them (an open flow may
// stay for hours).
void SweepKey(FlowTable::FlowList& flows, const ClosingRules& rules, Sweep& sweep) {
  if (flows.empty()) {
    sweep.any_empty = true;
    return;
  }
  const std::int64_t oldest = flows.front()->FlowID;
  sweep.order.push_back({oldest, {&flows}});
  std::size_t kept = 0;
  for (std::size_t i = 0; i < flows.size(); ++i) {
    Flow& f = *flows[i];
    if (rules.Closes(f)) {
      f.Closed = true;
      if (!rules.saved_ids.contains(f.FlowID)) {
        if (!rules.PassesFilters(f)) {
          ++sweep.dropped;
          // After the final clean-up no flow takes a slot again.
          if (f.ColumnsSlot != FlowColumnsTable::kNoSlot && !rules.final) sweep.released_slots.push_back(f.ColumnsSlot);
          flows[i].reset();
          continue;
        }
        if (f.SNI == commons::kSniUnexamined) {
          OrderEntry& e = sweep.order.emplace_back();
          e.oldest = oldest;
          e.flow = &f;
          ++sweep.to_examine;
        }
      }
    } else {
      sweep.earliest_open = std::min(sweep.earliest_open, f.StartTime);
      f.Packets.CompactPayloads();
    }
    if (kept != i) flows[kept] = std::move(flows[i]);
    ++kept;
  }
  flows.resize(kept);
  if (kept == 0) {
    // No flow was listed either (a listed flow is kept): the key's entry is the last one.
    sweep.order.pop_back();
    FlowTable::FlowList().swap(flows);
    sweep.any_empty = true;
  }
}

// Below this many slots the sweep runs on the calling thread alone: starting threads costs more.
constexpr std::size_t kMinSlotsForHelpers = std::size_t{1} << 16;

// Sweeps the slots [begin, end) and puts their entries in the order of the later passes.
void SweepSlots(FlowTable& mp, const ClosingRules& rules, std::size_t begin, std::size_t end, Sweep& sweep) {
  for (std::size_t s = begin; s < end; ++s) {
    mp.ReadAheadOfSlot(s, end);
    if (FlowTable::FlowList* flows = mp.ListAt(s)) SweepKey(*flows, rules, sweep);
  }
  StableRadixSort(sweep.order, [](const OrderEntry& e) { return e.oldest; });
}

// Merges the ordered entries of the parts. A key's entries all lie in one part, and no two keys
// share an oldest id, so the result is the order one sweep over all slots would have given.
void MergeOrders(std::vector<Sweep>& parts, Sweep& into) {
  std::size_t total = 0;
  for (const Sweep& p : parts) total += p.order.size();
  std::vector<OrderEntry>& out = into.order;
  out.clear();
  out.reserve(total);
  std::vector<std::pair<const OrderEntry*, const OrderEntry*>> runs;
  for (const Sweep& p : parts)
    if (!p.order.empty()) runs.emplace_back(p.order.data(), p.order.data() + p.order.size());
  while (!runs.empty()) {
    std::size_t min = 0;
    for (std::size_t r = 1; r < runs.size(); ++r)
      if (runs[r].first->oldest < runs[min].first->oldest) min = r;
    // Take the whole stretch of the smallest run that stays below every other run's head.
    std::int64_t limit = INT64_MAX;
    for (std::size_t r = 0; r < runs.size(); ++r)
      if (r != min) limit = std::min(limit, runs[r].first->oldest);
    auto& [at, stop] = runs[min];
    do {
      out.push_back(*at++);
    } while (at != stop && at->oldest < limit);
    if (at == stop) runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(min));
  }
  for (const Sweep& p : parts) {
    into.to_examine += p.to_examine;
    into.any_empty = into.any_empty || p.any_empty;
    into.earliest_open = std::min(into.earliest_open, p.earliest_open);
    into.dropped += p.dropped;
    into.released_slots.insert(into.released_slots.end(), p.released_slots.begin(), p.released_slots.end());
  }
}

// The first pass, over the table's slots: it depends on no order, so a large table is swept in
// parts side by side. Its entries come out in the order of the later passes.
Sweep SweepTable(FlowTable& mp, const ClosingRules& rules, std::size_t sweep_threads) {
  Sweep sweep;
  const std::size_t slots = mp.SlotCount();
  const std::size_t threads = slots >= kMinSlotsForHelpers ? sweep_threads : 1;
  if (threads <= 1) {
    SweepSlots(mp, rules, 0, slots, sweep);
    return sweep;
  }
  std::vector<Sweep> parts(threads);
  // A helper's failure (out of memory) reaches the caller as if the sweep had been its own.
  std::vector<std::exception_ptr> failed(threads);
  const auto sweep_part = [&](std::size_t part) {
    const std::size_t begin = slots / threads * part;
    const std::size_t end = part + 1 == threads ? slots : slots / threads * (part + 1);
    try {
      SweepSlots(mp, rules, begin, end, parts[part]);
    } catch (...) {
      failed[part] = std::current_exception();
    }
  };
  base::ParallelFor("flowsift-sweep", threads, threads, sweep_part);
  for (const std::exception_ptr& e : failed)
    if (e) std::rethrow_exception(e);
  MergeOrders(parts, sweep);
  return sweep;
}

// Takes the flows to examine out of the sweep's order (in the order the finishing pass meets
// them) and leaves the keys.
std::vector<Flow*> OrderKeys(Sweep& sweep) {
  std::vector<OrderEntry>& order = sweep.order;
  std::vector<Flow*> to_examine;
  to_examine.reserve(sweep.to_examine);
  std::size_t keys = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (keys != 0 && order[i].oldest == order[keys - 1].oldest) {
      to_examine.push_back(order[i].flow);
    } else {
      order[keys++] = order[i];
    }
  }
  order.resize(keys);
  return to_examine;
}

// A closed flow part of whose packets are written already is never resolved again: only a
// missing name may still come from a later flow of its five-tuple.
void FillNameOfWrittenFlow(Flow& f, const SniCarryMap& carry) {
  if (f.SNI != commons::kNoName) return;
  auto it = carry.find(f.FiveTuple);
  if (it == carry.end()) return;
  f.SNI = it->second.SNI;
  f.ALPN = it->second.ALPN;
}

// The second pass, in key order: closed flows are resolved (once `examined` is done with them;
// a written one is not, and its id leaves `saved_ids`) and appended to `final_flows`, each
// followed by a call of `on_finished` when it is set; open flows stay. True when a key is left
// without flows.
bool FinishClosedFlows(RunContext& ctx, const std::vector<OrderEntry>& keys, SavedIds& saved_ids,
                       ExamineAhead& examined, std::vector<FlowPtr>& final_flows,
                       const std::function<void()>* on_finished, const commons::CopiesSettled& settled) {
  bool any_empty = false;
  for (const OrderEntry& k : keys) {
    FlowTable::FlowList& flows = *k.flows;
    // A key's only flow lies in the list itself: taking it away empties the list at once (and
    // takes its key along), so the count before the pass tells whether any flow left.
    const std::size_t listed = flows.size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < flows.size(); ++i) {
      FlowPtr& fp = flows[i];
      if (!fp->Closed) {
        if (kept != i) flows[kept] = std::move(fp);
        ++kept;
        continue;
      }
      if (saved_ids.erase(fp->FlowID) != 0) {
        FillNameOfWrittenFlow(*fp, ctx.sniCarryMap);
      } else {
        examined.Await(fp.get());
        resolveFlowSNI(ctx, *fp, settled);
      }
      final_flows.push_back(std::move(fp));
      if (on_finished != nullptr) (*on_finished)();
    }
    if (kept != listed) {
      flows.resize(kept);
      if (kept == 0) any_empty = true;
    }
  }
  return any_empty;
}

// The open flows whose current list is full, resolved, in key order: they are written early
// and go on with a fresh list.
std::vector<Flow*> ResolveFullBatches(RunContext& ctx, const std::vector<OrderEntry>& keys,
                                      const commons::CopiesSettled& settled) {
  std::vector<Flow*> full;
  for (const OrderEntry& k : keys) {
    for (FlowPtr& fp : *k.flows) {
      if (HoldsFullBatch(ctx, *fp)) {
        resolveFlowSNI(ctx, *fp, settled);
        full.push_back(fp.get());
      }
    }
  }
  return full;
}

// Leaves the table ready for the packets that follow. Every flow that stays is open, none holds
// a full list (those are written early with a fresh list) and no key is left without flows.
void ResetTable(FlowTable& mp, bool final, bool any_empty, Instant earliest_open) {
  if (final) {
    // Every flow has finished and no key is left with flows: a new table costs one pass fewer
    // over the slots than compacting the old one.
    mp = FlowTable();
  } else if (any_empty) {
    mp.Compact();
  }
  mp.cleanup_due() = {false, earliest_open};
}

}  // namespace

std::vector<Flow*> CleanUp(RunContext& ctx, Instant current_timestamp, FlowTable& mp, bool final,
                           std::vector<FlowPtr>& final_flows, SavedIds& saved_ids,
                           const std::function<void()>& on_finished) {
  // The sweep frees the payloads of the flows it drops, and the passes after it read them.
  const commons::CopiesSettled settled = ctx.payloadFence->Settle();
  Sweep sweep =
      SweepTable(mp, ClosingRules{current_timestamp, final, saved_ids, ctx.MIN_FLOW_PACKETS, ctx.MIN_FLOW_DURATION},
                 ctx.sweepThreads);
  ctx.sessionDiag.DroppedBelowMinFlowPackets += sweep.dropped;
  if (ctx.flowColumns != nullptr) {
    for (std::uint32_t slot : sweep.released_slots) ctx.flowColumns->Release(slot);
  }
  {
    // Helper threads examine the closed flows' ClientHellos while the finishing pass goes on.
    ExamineAhead examined(OrderKeys(sweep), ctx.examineHelpers, ctx.quicVersions, settled, ctx.flowColumns);
    const std::function<void()>* notify = on_finished ? &on_finished : nullptr;
    if (FinishClosedFlows(ctx, sweep.order, saved_ids, examined, final_flows, notify, settled)) sweep.any_empty = true;
  }
  std::vector<Flow*> full = ResolveFullBatches(ctx, sweep.order, settled);
  ResetTable(mp, final, sweep.any_empty, sweep.earliest_open);
  return full;
}

}  // namespace core
