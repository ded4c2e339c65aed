// Flows examined on helper threads during a clean-up: every flow ends with its own result,
// the caller's order is kept, and flows that were not handed over are never touched.
#include "core/examine_ahead.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "flow_support.h"
#include "support/tls_builder.h"

namespace {

using capture::Instant;
using capture::kSecond;
using commons::Flow;
using flowtest::kT0;

std::string Name(std::int64_t id) { return "host-" + std::to_string(id) + ".example"; }

// A TCP flow whose first client packet holds a whole ClientHello naming Name(id).
std::unique_ptr<Flow> HelloFlow(std::int64_t id, std::size_t packets = 3) {
  auto f = std::make_unique<Flow>();
  f->FlowID = id;
  f->FiveTuple = flowtest::Tuple("10.1.0.1", "10.2.0.2", static_cast<std::uint16_t>(1024 + id), 443, 6);
  f->StartTime = kT0 + id * capture::kSecond;
  f->EndTime = f->StartTime + capture::kSecond;
  tlstest::ClientHello ch;
  ch.extensions = {tlstest::SniExt({Name(id)}), tlstest::AlpnExt({id % 2 ? "h2" : "http/1.1"})};
  const testsupport::Bytes record = tlstest::Record(ch.Build());
  for (std::size_t i = 0; i < packets; ++i) {
    commons::PacketInfo p;
    p.Timestamp = f->StartTime;
    p.TCP_SEQ = 1000;
    if (i == 0) p.Transport_payload = commons::Payload::Copy(record);
    f->Packets.push_back(std::move(p));
  }
  return f;
}

// Flows, and every third one left out of the list.
struct Listed {
  std::vector<std::unique_ptr<Flow>> flows;
  std::vector<Flow*> listed;
  explicit Listed(std::int64_t n, std::int64_t skip_every = 3) {
    for (std::int64_t id = 0; id < n; ++id) {
      flows.push_back(HelloFlow(id));
      if (skip_every == 0 || id % skip_every != 0) listed.push_back(flows.back().get());
    }
  }
};

// As many helpers as asked for, whatever the machine: each listed flow has been examined by
// the time Await returns for it, the others are left alone.
TEST(ExamineAhead, ListedFlowsAreExaminedAndOthersLeftAlone) {
  for (std::size_t helpers : {1, 2, 7}) {
    Listed l(2000);
    core::ExamineAhead ahead(l.listed, helpers, commons::QuicVersions::kVersion1, testsupport::Settled());
    for (const auto& f : l.flows) {
      ahead.Await(f.get());
      if (f->FlowID % 3 == 0) {
        EXPECT_EQ(f->SNI, commons::kSniUnexamined) << f->FlowID;
      } else {
        ASSERT_EQ(f->SNI, Name(f->FlowID)) << helpers;
        EXPECT_EQ(f->ALPN, f->FlowID % 2 ? "h2" : "http/1.1");
        EXPECT_EQ(f->SniSuccessDetail, commons::SniSuccess::kTcpCh);
      }
    }
  }
}

TEST(ExamineAhead, NoHelpersOrFewFlowsLeaveTheExaminationToTheCaller) {
  Listed many(1000, 0);
  {
    core::ExamineAhead ahead(many.listed, 0, commons::QuicVersions::kVersion1, testsupport::Settled());
    for (const auto& f : many.flows) ahead.Await(f.get());
  }
  auto one = HelloFlow(1);
  {
    core::ExamineAhead ahead({one.get()}, 4, commons::QuicVersions::kVersion1,
                             testsupport::Settled());  // too few to pay for threads
    ahead.Await(one.get());
  }
  EXPECT_EQ(one->SNI, commons::kSniUnexamined);
  for (const auto& f : many.flows) EXPECT_EQ(f->SNI, commons::kSniUnexamined);
}

// Left by an exception before any Await: the helpers stop, and every flow is either examined
// or untouched (a later examination then finds it as it was).
TEST(ExamineAhead, LeavingTheWalkByAnExceptionIsSafe) {
  Listed l(1000, 0);
  try {
    core::ExamineAhead ahead(l.listed, 3, commons::QuicVersions::kVersion1, testsupport::Settled());
    throw std::runtime_error("walk abandoned");
  } catch (const std::runtime_error&) {
  }
  for (const auto& f : l.flows) {
    if (f->SNI == commons::kSniUnexamined) f->Get_Set_SNI(commons::QuicVersions::kVersion1, testsupport::Settled());
    EXPECT_EQ(f->SNI, Name(f->FlowID));
  }
}

// A walk that meets the listed flows in another order, or leaves some out, may have used a
// flow while a helper examined it: that ends the process, with helpers or without.
// A walk out of the listed order ends the run as every other fault does: one line, status 1.
TEST(ExamineAheadDeathTest, WalkOutOfTheListedOrderEndsTheRunWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::size_t helpers : {0, 3}) {
    EXPECT_EXIT(
        {
          Listed l(600, 0);
          core::ExamineAhead ahead(l.listed, helpers, commons::QuicVersions::kVersion1, testsupport::Settled());
          std::swap(l.flows[10], l.flows[11]);
          for (const auto& f : l.flows) ahead.Await(f.get());
        },
        testing::ExitedWithCode(1),
        "^[0-9/]{10} [0-9:]{8} internal error: the clean-up met 11 of the 600 flows it examines ahead in their "
        "order\n$")
        << helpers;
    EXPECT_EXIT(
        {
          Listed l(600, 0);
          core::ExamineAhead ahead(l.listed, helpers, commons::QuicVersions::kVersion1, testsupport::Settled());
          for (std::size_t i = 0; i + 1 < l.flows.size(); ++i) ahead.Await(l.flows[i].get());
        },
        testing::ExitedWithCode(1), "met 599 of the 600 flows")
        << helpers;
  }
}

// The clean-ups below run with these helper counts on any machine; none changes a result.
class ParallelCleanUpTest : public flowtest::FlowTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  ParallelCleanUpTest() { ctx.examineHelpers = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Helpers, ParallelCleanUpTest, ::testing::Values(0, 1, 4));

// A final clean-up large enough for helper threads: each resolved flow has its own name,
// the dropped, written and already examined flows are handled as ever, and the finished
// flows come out in id order.
TEST_P(ParallelCleanUpTest, ResolvesEveryFlowWithItsOwnClientHello) {
  constexpr std::int64_t kFlows = 3000;
  for (std::int64_t id = 0; id < kFlows; ++id) {
    std::unique_ptr<Flow> f = HelloFlow(id, id % 7 == 0 ? 1 : 3);  // one in seven is too short
    if (id % 11 == 0) {
      f->SNI = "given.example";  // examined before the clean-up (at a split)
      f->ALPN = "h3";
      f->SniSuccessDetail = commons::SniSuccess::kTcpCh;
    }
    if (id % 13 == 0) saved_ids.insert(id);  // partly written already
    flowtest::ListOrInsert(mp, f->FiveTuple).push_back(std::move(f));
  }
  Clean(kT0 + 86400 * capture::kSecond, true);

  std::int64_t expect_id = 0, dropped = 0;
  for (const auto& f : final_flows) {
    while (expect_id % 7 == 0 && expect_id % 13 != 0) {
      ++expect_id;
      ++dropped;
    }
    ASSERT_EQ(f->FlowID, expect_id);
    if (expect_id % 13 == 0) {
      EXPECT_EQ(f->SNI, expect_id % 11 == 0 ? "given.example" : commons::kSniUnexamined) << expect_id;
    } else if (expect_id % 11 == 0) {
      EXPECT_EQ(f->SNI, "given.example");
    } else {
      EXPECT_EQ(f->SNI, Name(expect_id));
      EXPECT_EQ(f->ALPN, expect_id % 2 ? "h2" : "http/1.1");
      EXPECT_EQ(f->Reason, commons::SNIReason::kClientHello);
    }
    ++expect_id;
  }
  while (expect_id < kFlows && expect_id % 7 == 0 && expect_id % 13 != 0) {
    ++expect_id;
    ++dropped;
  }
  EXPECT_EQ(expect_id, kFlows);
  EXPECT_EQ(diag.DroppedBelowMinFlowPackets, dropped);
  EXPECT_EQ(mp.size(), 0u);
}

// Keys holding several flows, whose ids run against the table's order: the flows are finished
// key by key (keys by their oldest flow, each key's flows oldest first), each named by its own
// ClientHello, and a partly written flow without a name takes the one its key's last named flow
// left. The helpers are handed exactly the flows the finishing pass resolves, in its order.
TEST_P(ParallelCleanUpTest, KeysWithSeveralFlowsAreFinishedKeyByKey) {
  constexpr std::int64_t kKeys = 400;
  const auto id_of = [&](std::int64_t k, std::int64_t n) { return n * kKeys + (kKeys - 1 - k); };
  const auto too_short = [](std::int64_t k, std::int64_t n) { return n == 1 && k % 2 == 0; };
  const auto written = [](std::int64_t k, std::int64_t n) { return n == 2 && k % 3 == 0; };
  for (std::int64_t k = 0; k < kKeys; ++k) {
    const commons::FiveTuple key =
        flowtest::Tuple("10.3.0.1", "10.4.0.2", static_cast<std::uint16_t>(3000 + k), 443, 6);
    core::FlowTable::FlowList& list = flowtest::ListOrInsert(mp, key);
    for (std::int64_t n = 0; n < 3; ++n) {
      std::unique_ptr<Flow> f = HelloFlow(id_of(k, n), too_short(k, n) ? 1 : 3);
      f->FiveTuple = key;
      if (written(k, n)) {
        saved_ids.insert(f->FlowID);
        f->SNI = commons::kNoName;  // resolved, without a name, when its first packets were written
      }
      list.push_back(std::move(f));
    }
  }
  Clean(kT0 + 86400 * kSecond, true);

  std::size_t at = 0;
  for (std::int64_t k = kKeys - 1; k >= 0; --k) {  // the later keys hold the older ids
    for (std::int64_t n = 0; n < 3; ++n) {
      if (too_short(k, n)) continue;
      ASSERT_LT(at, final_flows.size());
      const Flow& f = *final_flows[at++];
      ASSERT_EQ(f.FlowID, id_of(k, n));
      const std::int64_t named_by = written(k, n) ? id_of(k, too_short(k, 1) ? 0 : 1) : f.FlowID;
      EXPECT_EQ(f.SNI, Name(named_by)) << f.FlowID;
    }
  }
  EXPECT_EQ(at, final_flows.size());
  EXPECT_EQ(diag.DroppedBelowMinFlowPackets, kKeys / 2);
}

// A clean-up in the middle of a run: the flows that stay open move their payloads out of the
// blocks they share with the closed flows, and then the closed flows are examined, reading
// those blocks. The open flows keep every byte and are resolved correctly at the end.
TEST_P(ParallelCleanUpTest, OpenFlowsCompactAndClosedOnesAreExamined) {
  using testsupport::kAck;
  using testsupport::kPsh;
  const auto hello = [](std::int64_t id) {
    tlstest::ClientHello ch;
    ch.extensions = {tlstest::SniExt({Name(id)})};
    return tlstest::Record(ch.Build());
  };
  const auto feed = [&](std::int64_t id, Instant at) {
    const auto port = static_cast<std::uint16_t>(2000 + id);
    Tcp("10.0.0.1", "10.0.0.2", port, 443, 100, kPsh | kAck, at, hello(id));
    Tcp("10.0.0.2", "10.0.0.1", 443, port, 900, kPsh | kAck, at, testsupport::Bytes(700, 0x17));
    Tcp("10.0.0.1", "10.0.0.2", port, 443, 100 + 600, kAck, at);
  };
  // Interleaved, so that open and closed flows share payload blocks.
  for (std::int64_t id = 0; id < 1200; ++id) feed(id, id % 3 == 0 ? kT0 + 1000 * kSecond : kT0);

  Clean(kT0 + 1001 * kSecond, false);
  ASSERT_EQ(final_flows.size(), 800u);
  for (const auto& f : final_flows) {
    const std::int64_t id = f->FiveTuple.ClientPort - 2000;
    EXPECT_NE(id % 3, 0);
    EXPECT_EQ(f->SNI, Name(id));
  }
  final_flows.clear();  // the shared blocks lose their closed readers

  Clean(kT0 + 2000 * kSecond, true);
  ASSERT_EQ(final_flows.size(), 400u);
  for (const auto& f : final_flows) {
    const std::int64_t id = f->FiveTuple.ClientPort - 2000;
    EXPECT_EQ(id % 3, 0);
    EXPECT_EQ(f->SNI, Name(id));
    ASSERT_EQ(f->Packets.size(), 3u);
    EXPECT_EQ(f->Packets[1].Transport_payload.size(), 700u);
  }
}

}  // namespace
