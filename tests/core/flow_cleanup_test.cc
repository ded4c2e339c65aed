// core::CleanUp: the closing test, the three fates of a closed flow, the minimum filters,
// key order, and the early-save candidates, driven directly on a hand-filled flow table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/flow_support.h"

namespace flowtest {
namespace {

class CleanUpTest : public FlowTest {
 protected:
  std::vector<std::int64_t> FinishedIds() const {
    std::vector<std::int64_t> ids;
    for (const auto& f : final_flows) ids.push_back(f->FlowID);
    return ids;
  }
};

const commons::FiveTuple kA = Tuple("10.0.0.1", "10.0.0.2", 40000, 443, 6);
const commons::FiveTuple kB = Tuple("10.0.0.3", "10.0.0.2", 40001, 443, 6);
const commons::FiveTuple kU = Tuple("2001:db8::1", "2001:db8::2", 5000, 443, 17);

TEST_F(CleanUpTest, FlowClosesOnlyStrictlyAfterTheIdleTime) {
  PutFlow(kA, 0, kT0, kT0 + kSecond, 5);
  Clean(kT0 + kSecond + core::TIME_BUFFER, false);
  EXPECT_TRUE(final_flows.empty());
  ASSERT_NE(Flows(kA), nullptr);
  EXPECT_FALSE(Flows(kA)->front()->Closed);

  Clean(kT0 + kSecond + core::TIME_BUFFER + 1, false);
  EXPECT_EQ(FinishedIds(), std::vector<std::int64_t>{0});
  EXPECT_TRUE(final_flows[0]->Closed);
  EXPECT_TRUE(mp.empty()) << "a key without flows leaves the table";
}

// A new key's first flow is held in the key's list itself (as the main loop makes it). When
// such flows finish at a clean-up that is not the last, their keys leave the table and give
// their slots back; were they left behind, a long run would hold a slot for every flow it
// ever finished.
TEST_F(CleanUpTest, KeysOfFinishedSingleFlowsLeaveTheTable) {
  constexpr int kKeys = 5000;
  ctx.MIN_FLOW_PACKETS = 1;
  for (int i = 0; i < kKeys; ++i) {
    auto f = std::make_unique<commons::Flow>();
    f->FlowID = i;
    f->FiveTuple = Tuple("10.1.0.1", "10.2.0.1", std::uint16_t(1000 + i), 443, 6);
    f->StartTime = f->EndTime = kT0;
    f->Packets.resize(1);
    const std::uint64_t h = core::FlowTable::KeyHash(f->FiveTuple);
    mp.InsertWithFlow(h, std::move(f));
  }
  const std::size_t slots = mp.SlotCount();
  PutFlow(kA, kKeys, kT0 + 1000 * core::TIME_BUFFER, kT0 + 1000 * core::TIME_BUFFER, 1);

  Clean(kT0 + 2 * core::TIME_BUFFER, false);
  EXPECT_EQ(final_flows.size(), std::size_t{kKeys});
  EXPECT_EQ(mp.size(), 1u) << "only the open flow's key stays";
  EXPECT_LT(mp.SlotCount(), slots / 8);
  ASSERT_NE(Flows(kA), nullptr);
  EXPECT_EQ(Flows(kA)->front()->FlowID, kKeys);
}

// Which closed flows the filters drop. Every flow is closed by a final clean-up.
TEST_F(CleanUpTest, MinimumFilters) {
  struct Case {
    const char* what;
    std::int64_t min_packets;
    capture::Duration min_duration;
    std::size_t packets;
    capture::Duration duration;
    bool continuation;
    bool kept;
  } cases[] = {
      {"2 packets, defaults", 3, 0, 2, kSecond, false, false},
      {"3 packets, defaults", 3, 0, 3, 0, false, true},
      {"zero duration passes a zero minimum", 3, 0, 50, 0, false, true},
      {"9.5 s under a 10 s minimum", 3, 10 * kSecond, 50, 9 * kSecond + kSecond / 2, false, false},
      {"exactly 10 s", 3, 10 * kSecond, 50, 10 * kSecond, false, true},
      {"1 packet continuation", 3, 0, 1, 0, true, true},
      {"continuation under both minimums", 5, 10 * kSecond, 1, 0, true, true},
      {"both below: counted once", 5, 10 * kSecond, 1, 0, false, false},
  };
  std::uint64_t dropped = 0;
  std::size_t resolved = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctx.MIN_FLOW_PACKETS = c.min_packets;
    ctx.MIN_FLOW_DURATION = c.min_duration;
    final_flows.clear();
    PutFlow(kA, 1, kT0, kT0 + c.duration, c.packets, c.continuation);
    Clean(kT0, true);
    EXPECT_EQ(final_flows.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_FALSE(final_flows[0]->Reason == commons::SNIReason::kNone) << "a kept flow is resolved";
      ++resolved;
    } else {
      ++dropped;
    }
    EXPECT_EQ(diag.FlowPathology.size(), resolved) << "one outcome per resolved flow, none for a dropped one";
    EXPECT_EQ(diag.DroppedBelowMinFlowPackets, dropped);
    EXPECT_TRUE(mp.empty());
  }
}

TEST_F(CleanUpTest, WrittenFlowIsNeverDroppedAndTakesACarriedName) {
  commons::Flow& named = PutFlow(kA, 0, kT0, kT0, 1);
  named.SNI = commons::kNoName;
  named.ALPN = commons::kNoName;
  named.Reason = commons::SNIReason::kNoClientHello;
  commons::Flow& unnamed = PutFlow(kB, 1, kT0, kT0, 1);
  unnamed.SNI = commons::kNoName;
  unnamed.Reason = commons::SNIReason::kNotTLS;
  commons::Flow& had_name = PutFlow(kU, 2, kT0, kT0, 1);
  had_name.SNI = "kept.example";
  saved_ids = {0, 1, 2};
  carry[kA] = commons::SNIInfo{"carried.example", "h2", 0, false};
  carry[kU] = commons::SNIInfo{"other.example", "h3", 0, false};
  const std::size_t pathology_before = diag.FlowPathology.size();

  Clean(kT0, true);
  ASSERT_EQ(FinishedIds(), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(final_flows[0]->SNI, "carried.example");
  EXPECT_EQ(final_flows[0]->ALPN, "h2");
  EXPECT_EQ(final_flows[0]->Reason, commons::SNIReason::kNoClientHello) << "the reason stays as resolved before";
  EXPECT_EQ(final_flows[1]->SNI, commons::kNoName) << "no entry for its key";
  EXPECT_EQ(final_flows[2]->SNI, "kept.example") << "only a missing name is filled";
  EXPECT_EQ(diag.DroppedBelowMinFlowPackets, 0u);
  EXPECT_EQ(diag.FlowPathology.size(), pathology_before) << "no new resolution";
  EXPECT_TRUE(saved_ids.empty()) << "a finished flow's id leaves the set";
}

TEST_F(CleanUpTest, SplitClosedFlowsMeetTheFiltersAtTheNextCleanUp) {
  // A flow closed by a split keeps its place until the clean-up, whatever its times.
  commons::Flow& closed = PutFlow(kA, 0, kT0, kT0 + kSecond, 2);
  closed.Closed = true;
  PutFlow(kA, 1, kT0 + kSecond, kT0 + kSecond, 1, /*continuation=*/true).Closed = true;
  PutFlow(kA, 2, kT0 + 2 * kSecond, kT0 + 2 * kSecond, 1, /*continuation=*/true);
  auto r = Clean(kT0 + 2 * kSecond, false);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(FinishedIds(), std::vector<std::int64_t>{1}) << "flow 0 dropped, flow 1 kept as a continuation";
  EXPECT_EQ(diag.DroppedBelowMinFlowPackets, 1u);
  ASSERT_EQ(Flows(kA)->size(), 1u);
  EXPECT_EQ(Flows(kA)->front()->FlowID, 2);
}

TEST_F(CleanUpTest, KeysInOrderOfTheirOldestFlow) {
  PutFlow(kA, 7, kT0, kT0 + kSecond, 3);
  PutFlow(kA, 9, kT0 + 500 * kSecond, kT0 + 501 * kSecond, 3);
  PutFlow(kB, 3, kT0, kT0 + kSecond, 3);
  PutFlow(kB, 8, kT0 + 500 * kSecond, kT0 + 501 * kSecond, 3);
  PutFlow(kU, 5, kT0, kT0 + kSecond, 3);
  ListOrInsert(mp, Tuple("10.0.0.7", "10.0.0.2", 1, 2, 17));  // empty list
  Clean(kT0, true);
  EXPECT_EQ(FinishedIds(), (std::vector<std::int64_t>{3, 8, 5, 7, 9}));
  EXPECT_TRUE(mp.empty());
}

// Thousands of keys whose oldest ids are far apart and come in no particular table order:
// keys still finish by the id of their oldest flow (a dropped one included), flows of a key
// oldest first. A table large enough to be swept in parts side by side gives the same order,
// at once or over two clean-ups (the first leaves the later flows open).
TEST_F(CleanUpTest, ManyKeysInOrderOfTheirOldestFlow) {
  for (const int keys : {3000, 60000}) {
    for (const bool in_two : {false, true}) {
      SCOPED_TRACE(std::to_string(keys) + (in_two ? " keys, two clean-ups" : " keys, one clean-up"));
      mp = core::FlowTable();
      final_flows.clear();
      diag.DroppedBelowMinFlowPackets = 0;
      std::vector<std::int64_t> rank(keys);
      for (int i = 0; i < keys; ++i) rank[i] = (std::int64_t{i} * 1237) % keys;  // 1237 is prime to both
      // Oldest id; the key's flows kept by the first clean-up; those kept by the second.
      struct Want {
        std::int64_t oldest;
        std::vector<std::int64_t> first, second;
      };
      std::vector<Want> want;
      for (int i = 0; i < keys; ++i) {
        const commons::FiveTuple key =
            Tuple("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), "10.0.0.2", 1000, 443, 6);
        // Ids up to about 2^42 apart, so that the order needs more than one digit of any width.
        const std::int64_t oldest = (std::int64_t{1} << 30) + rank[i] * (std::int64_t{1466000000} * 3000 / keys);
        Want w{oldest, {}, {}};
        // Every third key's oldest flow is too short and dropped; its id still places the key.
        PutFlow(key, oldest, kT0, kT0 + kSecond, i % 3 == 0 ? 1 : 3);
        if (i % 3 != 0) w.first.push_back(oldest);
        if (i % 2 == 0) {
          PutFlow(key, oldest + 1, kT0 + 500 * kSecond, kT0 + 501 * kSecond, 3);
          (in_two ? w.second : w.first).push_back(oldest + 1);
        }
        want.push_back(w);
      }
      if (in_two) {
        Clean(kT0 + 600 * kSecond, false);  // the later flows are still open
        EXPECT_EQ(mp.size(), static_cast<std::size_t>((keys + 1) / 2));
      }
      Clean(kT0 + 600 * kSecond, true);
      std::sort(want.begin(), want.end(), [](const Want& x, const Want& y) { return x.oldest < y.oldest; });
      std::vector<std::int64_t> want_ids;
      for (const Want& w : want) want_ids.insert(want_ids.end(), w.first.begin(), w.first.end());
      for (const Want& w : want) want_ids.insert(want_ids.end(), w.second.begin(), w.second.end());
      EXPECT_EQ(FinishedIds(), want_ids);
      EXPECT_EQ(diag.DroppedBelowMinFlowPackets, static_cast<std::uint64_t>((keys + 2) / 3));
      EXPECT_TRUE(mp.empty());
    }
  }
}

// A final clean-up may hand finished flows on while it goes: taken in pieces, they come in
// the same order as all at once. An intermediate clean-up never calls the hook.
TEST_F(CleanUpTest, FinishedFlowsTakenAwayDuringACleanUpKeepTheirOrder) {
  PutFlow(kA, 7, kT0, kT0 + kSecond, 3);
  PutFlow(kA, 9, kT0 + 500 * kSecond, kT0 + 501 * kSecond, 3);
  PutFlow(kB, 3, kT0, kT0 + kSecond, 3);
  PutFlow(kB, 8, kT0 + 500 * kSecond, kT0 + 501 * kSecond, 3);
  PutFlow(kU, 5, kT0, kT0 + kSecond, 1);  // dropped: below the minimum packet count
  std::vector<std::vector<std::int64_t>> pieces;
  const auto take = [&] {
    if (final_flows.size() < 2) return;
    pieces.push_back(FinishedIds());
    final_flows.clear();
  };
  core::CleanUp(ctx, kT0 + 600 * kSecond, mp, false, final_flows, saved_ids, take);
  EXPECT_EQ(pieces, (std::vector<std::vector<std::int64_t>>{{3, 7}}));
  EXPECT_TRUE(final_flows.empty());
  core::CleanUp(ctx, kT0 + 600 * kSecond, mp, true, final_flows, saved_ids, take);
  EXPECT_EQ(pieces, (std::vector<std::vector<std::int64_t>>{{3, 7}, {8, 9}}));
  EXPECT_TRUE(final_flows.empty());
  EXPECT_TRUE(mp.empty());
}

TEST_F(CleanUpTest, OpenFlowsFromEightThousandPacketsAreReturned) {
  PutFlow(kA, 0, kT0, kT0 + kSecond, 7999);
  PutFlow(kB, 1, kT0, kT0 + kSecond, 8000);
  PutFlow(kU, 2, kT0, kT0 + kSecond, 9000);
  auto r = Clean(kT0 + 2 * kSecond, false);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]->FlowID, 1);
  EXPECT_EQ(r[1]->FlowID, 2);
  EXPECT_EQ(r[0], Flows(kB)->front().get()) << "the table's own flow, not a copy";
  EXPECT_FALSE(r[0]->Reason == commons::SNIReason::kNone) << "returned flows are resolved";
  EXPECT_TRUE(Flows(kA)->front()->Reason == commons::SNIReason::kNone) << "7999 packets: left alone";
  EXPECT_EQ(diag.FlowPathology.size(), 2u);
  EXPECT_FALSE(r[0]->Closed);
  EXPECT_TRUE(final_flows.empty());
  EXPECT_EQ(mp.size(), 3u);

  // A final call closes them instead: finished, none returned.
  auto last = Clean(kT0 + 2 * kSecond, true);
  EXPECT_TRUE(last.empty());
  EXPECT_EQ(FinishedIds(), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_TRUE(mp.empty());
}

// The driver's early save, step by step: a long flow is returned, written as a packets-only
// copy and restarted with an empty list; when it finally closes it is finished in key order
// with the flows closed in the same call, without a second filter or resolution.
TEST_F(CleanUpTest, RowOrderAcrossAnEarlySave) {
  PutFlow(kB, 0, kT0, kT0 + kSecond, 3);  // idle by the first clean-up
  commons::Flow& longf = PutFlow(kA, 1, kT0, kT0 + 400 * kSecond, 8000);
  PutFlow(kU, 2, kT0 + 390 * kSecond, kT0 + 400 * kSecond, 4);

  auto r = Clean(kT0 + 400 * kSecond, false);
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0], &longf);
  EXPECT_EQ(FinishedIds(), std::vector<std::int64_t>{0});
  commons::Flow copy = commons::TakeForEarlySave(*r[0]);
  saved_ids.insert(copy.FlowID);
  EXPECT_EQ(copy.Packets.size(), 8000u) << "the copy keeps what was written";
  EXPECT_TRUE(longf.Packets.empty()) << "the flow goes on with a fresh list";
  final_flows.clear();  // handed to the saver

  // The long flow goes on with one packet in its new list; at the end it is finished first
  // (its key's oldest flow has the smallest id) and is not dropped for that single packet.
  longf.Packets.resize(1);
  longf.EndTime = kT0 + 500 * kSecond;
  PutFlow(kB, 3, kT0 + 450 * kSecond, kT0 + 460 * kSecond, 3);
  // An intermediate clean-up that leaves the long flow open keeps its id.
  Clean(kT0 + 450 * kSecond, false);
  EXPECT_EQ(saved_ids, core::SavedIds{1});
  auto last = Clean(kT0 + 500 * kSecond, true);
  EXPECT_TRUE(last.empty());
  EXPECT_TRUE(saved_ids.empty());
  EXPECT_EQ(FinishedIds(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(final_flows[0]->StartTime, kT0) << "one flow row for the whole life";
  EXPECT_EQ(final_flows[0]->EndTime, kT0 + 500 * kSecond);
  EXPECT_EQ(diag.DroppedBelowMinFlowPackets, 0u);
}

TEST_F(CleanUpTest, EmptyTableAndZeroInstant) {
  auto r = Clean(capture::kZeroInstant, true);
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(final_flows.empty());
  ListOrInsert(mp, kA);
  Clean(capture::kZeroInstant, false);
  EXPECT_TRUE(mp.empty());
}

// End to end through dispatch: packets of several keys, then a final clean-up.
TEST_F(CleanUpTest, DispatchedFlowsFinishInIdOrderOfTheirKeys) {
  using testsupport::EthTcp;
  using testsupport::kAck;
  using testsupport::kSyn;
  for (int i = 0; i < 3; ++i) Tcp("10.0.0.1", "10.0.0.2", 40000, 443, 1, kAck, kT0 + i);       // flow 0
  for (int i = 0; i < 3; ++i) Tcp("10.0.0.3", "10.0.0.2", 40001, 443, 1, kAck, kT0 + 10 + i);  // flow 1
  Tcp("10.0.0.1", "10.0.0.2", 40000, 443, 1, kSyn, kT0 + 20);                                  // syn_reuse: flow 2
  Tcp("10.0.0.5", "10.0.0.2", 40002, 443, 1, kAck, kT0 + 30);                                  // flow 3, one packet
  Clean(kT0 + 30, true);
  EXPECT_EQ(FinishedIds(), (std::vector<std::int64_t>{0, 2, 1}));
  EXPECT_EQ(diag.DroppedBelowMinFlowPackets, 1u);
  EXPECT_TRUE(mp.empty());
}

}  // namespace
}  // namespace flowtest
