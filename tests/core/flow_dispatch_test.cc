// Packet dispatch and the flow table's join window, payload window and split rules, driven
// through core::ProcessPacket with hand-made frames.
#include <gtest/gtest.h>

#include "commons/ts_sanity.h"
#include "core/flow_support.h"
#include "core/sni_resolution.h"

namespace flowtest {
namespace {

using testsupport::EthTcp;
using testsupport::EthUdp;
using testsupport::kAck;
using testsupport::kFin;
using testsupport::kPsh;
using testsupport::kRst;
using testsupport::kSyn;

const std::string kC = "10.0.0.1", kS = "10.0.0.2";
const commons::FiveTuple kKey = Tuple(kC, kS, 40000, 443, 6);

class Dispatch : public FlowTest {};

TEST_F(Dispatch, PacketsWithoutFiveTupleAreCountedAndGoNowhere) {
  Bytes arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, 0x08, 0x06};
  arp.resize(42, 0);
  Bytes icmp = testsupport::Ethernet(testsupport::IpPacket(kC, kS, 1, Bytes(8, 0)), false);
  Bytes gre = testsupport::Ethernet(testsupport::IpPacket(kC, kS, 47, Bytes(8, 0)), false);
  for (const Bytes* frame : {&arp, &icmp, &gre}) {
    EXPECT_FALSE(Feed(*frame, kT0));
  }
  EXPECT_EQ(diag.SkippedNonIP, 3u);
  EXPECT_TRUE(mp.empty());
  EXPECT_EQ(flow_id, 0);
}

TEST_F(Dispatch, OrientationComesFromTheFirstPacket) {
  // Client first: the client's packets are direction 0.
  ASSERT_TRUE(Tcp(kC, kS, 40000, 443, 1, kSyn, kT0));
  ASSERT_TRUE(Tcp(kS, kC, 443, 40000, 9, kSyn | kAck, kT0 + 1));
  ASSERT_EQ(mp.size(), 1u);
  auto* flows = Flows(kKey);
  ASSERT_NE(flows, nullptr);
  ASSERT_EQ(flows->size(), 1u);
  const auto& pk = flows->front()->Packets;
  ASSERT_EQ(pk.size(), 2u);
  EXPECT_EQ(pk[0].Direction, 0);
  EXPECT_EQ(pk[1].Direction, 1);
  EXPECT_TRUE(flows->front()->FiveTuple == kKey);

  // Server first: the key is oriented from the server, and the client's packets are direction 1.
  ASSERT_TRUE(Tcp("10.0.0.3", kC, 443, 40001, 5, kSyn | kAck, kT0));
  ASSERT_TRUE(Tcp(kC, "10.0.0.3", 40001, 443, 7, kAck, kT0 + 1));
  auto* rev = Flows(Tuple("10.0.0.3", kC, 443, 40001, 6));
  ASSERT_NE(rev, nullptr);
  EXPECT_EQ(Flows(Tuple(kC, "10.0.0.3", 40001, 443, 6)), nullptr);
  EXPECT_EQ(rev->front()->Packets[1].Direction, 1);
  // Client sequence fields follow the key's client, here the server.
  EXPECT_TRUE(rev->front()->HasClientSeq);
  EXPECT_EQ(rev->front()->FirstClientSeq, 5u);
  EXPECT_EQ(rev->front()->LastClientSeq, 5u);
}

// Both sides the same address and port: a packet and its answer have one tuple, which is its
// own reverse, and both travel in the key's orientation.
TEST_F(Dispatch, SameSidesAreTheirOwnReverse) {
  ASSERT_TRUE(Feed(EthUdp("192.0.2.1", "192.0.2.1", 5000, 5000), kT0));
  ASSERT_TRUE(Feed(EthUdp("192.0.2.1", "192.0.2.1", 5000, 5000), kT0 + 1));
  ASSERT_EQ(mp.size(), 1u);
  auto* flows = Flows(Tuple("192.0.2.1", "192.0.2.1", 5000, 5000, 17));
  ASSERT_NE(flows, nullptr);
  ASSERT_EQ(flows->size(), 1u);
  ASSERT_EQ(flows->front()->Packets.size(), 2u);
  EXPECT_EQ(flows->front()->Packets[0].Direction, 0);
  EXPECT_EQ(flows->front()->Packets[1].Direction, 0);
}

TEST_F(Dispatch, ImplausiblePacketOnNewKeyLeavesEmptyListThatFixesOrientation) {
  const Instant y2019 = 1546300800LL * kSecond;
  // The reply comes first and is dropped, yet it enters the key in its own orientation.
  EXPECT_TRUE(Tcp(kS, kC, 443, 40000, 1, kSyn | kAck, y2019));
  EXPECT_EQ(diag.SkippedImplausibleTs, 1u);
  auto* flows = Flows(Tuple(kS, kC, 443, 40000, 6));
  ASSERT_NE(flows, nullptr);
  EXPECT_TRUE(flows->empty());
  EXPECT_EQ(flow_id, 0);
  EXPECT_EQ(diag.SessionStartUTC, capture::kZeroInstant) << "no span from an implausible packet";

  EXPECT_TRUE(Tcp(kC, kS, 40000, 443, 2, kAck, kT0));
  ASSERT_EQ(flows->size(), 1u);
  EXPECT_EQ(flows->front()->Packets[0].Direction, 1);
  EXPECT_EQ(flows->front()->FlowID, 0);
  EXPECT_EQ(diag.SessionStartUTC, kT0);

  // The next clean-up removes keys that still have no flow.
  Tcp("10.9.9.9", kS, 1, 2, 0, 0, y2019);
  ASSERT_EQ(mp.size(), 2u);
  Clean(kT0, false);
  EXPECT_EQ(mp.size(), 1u);
}

TEST_F(Dispatch, ImplausiblePacketOnKeyWithFlowsIsChargedToNewestFlow) {
  Tcp(kC, kS, 40000, 443, 1, kAck, kT0);
  ctx.futureCeiling = commons::FutureCeilingForNow(kT0 + 10 * kSecond);
  EXPECT_TRUE(Tcp(kC, kS, 40000, 443, 1, kFin | kAck, kT0 + 100000 * kSecond));  // past the ceiling
  const auto& f = *Flows(kKey)->back();
  EXPECT_EQ(f.ImplausibleTsSkipped, 1u);
  EXPECT_EQ(f.Packets.size(), 1u);
  EXPECT_EQ(f.EndTime, kT0);
  EXPECT_FALSE(f.SawFin);
  EXPECT_EQ(diag.SkippedImplausibleTs, 1u);
}

TEST_F(Dispatch, PreEpochDnsPacketIsAcceptedButNotStored) {
  EXPECT_TRUE(Feed(EthUdp(kS, kC, 53, 5353, Bytes(12, 0)), 1500000000LL * kSecond));
  EXPECT_EQ(diag.SkippedImplausibleTs, 1u);
  EXPECT_EQ(flow_id, 0);
}

// The stored record of each packet, as the table keeps it: the captured length, time,
// direction, TCP sequence number and payload bytes; past the payload window, the same
// fields without the payload.
TEST_F(Dispatch, PacketRecordFields) {
  const Bytes payload = {1, 2, 3, 4, 5};
  ASSERT_TRUE(Tcp(kS, kC, 443, 40000, 7, kAck, kT0));  // the server's packet orients the key
  ASSERT_TRUE(Tcp(kC, kS, 40000, 443, 0xdeadbeef, kAck, kT0 + 7, payload));
  auto* flows = Flows(Tuple(kS, kC, 443, 40000, 6));
  ASSERT_NE(flows, nullptr);
  ASSERT_EQ(flows->size(), 1u);
  const commons::PacketInfo& kept = flows->front()->Packets[1];
  EXPECT_EQ(kept.PacketLength, 14 + 20 + 20 + 5);
  EXPECT_EQ(kept.Timestamp, kT0 + 7);
  EXPECT_EQ(kept.Direction, 1);
  EXPECT_EQ(kept.TCP_SEQ, 0xdeadbeefu);
  EXPECT_EQ(Bytes(kept.Transport_payload.view().begin(), kept.Transport_payload.view().end()), payload);

  // More records may move the list: `kept` is not looked at again.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Tcp(kC, kS, 40000, 443, 0x1000 + i, kAck, kT0 + 8 + i, payload));
  const commons::PacketInfo& bare = flows->front()->Packets.back();
  EXPECT_TRUE(bare.Transport_payload.empty()) << "past the payload window";
  EXPECT_EQ(bare.PacketLength, 14 + 20 + 20 + 5);
  EXPECT_EQ(bare.Timestamp, kT0 + 27);
  EXPECT_EQ(bare.Direction, 1);
  EXPECT_EQ(bare.TCP_SEQ, 0x1013u);

  ASSERT_TRUE(Feed(EthUdp(kC, kS, 5000, 443, payload), kT0));
  const commons::PacketInfo& u = Flows(Tuple(kC, kS, 5000, 443, 17))->front()->Packets.front();
  EXPECT_EQ(u.PacketLength, 14 + 20 + 8 + 5);
  EXPECT_EQ(u.Direction, 0);
  EXPECT_EQ(u.TCP_SEQ, 0u);
  EXPECT_EQ(Bytes(u.Transport_payload.view().begin(), u.Transport_payload.view().end()), payload);

  testsupport::HeldPacket udp = MakePacket(EthUdp(kC, kS, 5000, 443, payload), kT0);
  auto fl = core::getTcpFlags(udp.packet);
  EXPECT_FALSE(fl.SYN || fl.ACK || fl.FIN || fl.RST);

  testsupport::HeldPacket synack = MakePacket(EthTcp(kC, kS, 1, 2, 0, kSyn | kAck | kRst), kT0);
  auto f2 = core::getTcpFlags(synack.packet);
  EXPECT_TRUE(f2.SYN && f2.ACK && f2.RST && !f2.FIN);
}

// A flow spanning T..T+100 s, and packets at the edges of its 300 s window on both sides.
TEST_F(Dispatch, JoinWindowIsOpenOnBothSides) {
  struct Case {
    const char* what;
    Instant at;  // relative to T
    bool joins;
  } cases[] = {
      {"just inside the end", 399 * kSecond + 999999999, true},
      {"exactly 300 s after the end", 400 * kSecond, false},
      {"just inside the start", -299 * kSecond - 999999999, true},
      {"exactly 300 s before the start", -300 * kSecond, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mp = core::FlowTable();
    flow_id = 0;
    Tcp(kC, kS, 40000, 443, 1, kAck, kT0);
    Tcp(kS, kC, 443, 40000, 1, kAck, kT0 + 100 * kSecond);
    Tcp(kS, kC, 443, 40000, 1, kAck, kT0 + c.at);
    auto& flows = *Flows(kKey);
    if (c.joins) {
      ASSERT_EQ(flows.size(), 1u);
      EXPECT_EQ(flows[0]->Packets.size(), 3u);
      EXPECT_EQ(flows[0]->StartTime, std::min(kT0, kT0 + c.at));
      EXPECT_EQ(flows[0]->EndTime, std::max(kT0 + 100 * kSecond, kT0 + c.at));
    } else {
      ASSERT_EQ(flows.size(), 2u);
      EXPECT_EQ(flows[1]->SplitReason, commons::SplitCause::kFirst);
      EXPECT_FALSE(flows[1]->Continuation);
      EXPECT_EQ(flows[0]->EndTime, kT0 + 100 * kSecond);
    }
  }
  EXPECT_EQ(diag.SplitOnIdleTimeout, 0u);
}

TEST_F(Dispatch, OlderOpenFlowStillTakesPacketsInsideItsWindow) {
  Tcp(kC, kS, 40000, 443, 1, kAck, kT0);
  Tcp(kC, kS, 40000, 443, 1, kAck, kT0 + 1000 * kSecond);  // opens flow 1
  Tcp(kC, kS, 40000, 443, 1, kAck, kT0 + 10 * kSecond);    // inside flow 0's window only
  Tcp(kC, kS, 40000, 443, 1, kAck, kT0 + 800 * kSecond);   // inside flow 1's window only
  auto& flows = *Flows(kKey);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0]->Packets.size(), 2u);
  EXPECT_EQ(flows[0]->EndTime, kT0 + 10 * kSecond);
  EXPECT_EQ(flows[1]->Packets.size(), 2u);
  EXPECT_EQ(flows[1]->StartTime, kT0 + 800 * kSecond);
}

TEST_F(Dispatch, OnlyTheFirstTwentyPacketsOfTheCurrentListKeepPayload) {
  for (int i = 0; i < 25; ++i) Feed(EthUdp(kC, kS, 5000, 443, Bytes(10, std::uint8_t(i))), kT0 + i);
  auto& pk = Flows(Tuple(kC, kS, 5000, 443, 17))->front()->Packets;
  ASSERT_EQ(pk.size(), 25u);
  EXPECT_EQ(pk[0].Transport_payload.size(), 10u);
  EXPECT_EQ(pk[19].Transport_payload.size(), 10u) << "the 20th packet keeps its payload";
  EXPECT_TRUE(pk[20].Transport_payload.empty()) << "the 21st does not";
  EXPECT_TRUE(pk[24].Transport_payload.empty());

  // After an early save the flow's list restarts, and so does the payload window.
  commons::TakeForEarlySave(*Flows(Tuple(kC, kS, 5000, 443, 17))->front());
  Feed(EthUdp(kC, kS, 5000, 443, Bytes(10, 1)), kT0 + 30);
  EXPECT_EQ(Flows(Tuple(kC, kS, 5000, 443, 17))->front()->Packets.front().Transport_payload.size(), 10u);
}

TEST_F(Dispatch, SynReuseSplitsAtThreePackets) {
  // Two packets, then a SYN: joins.
  Tcp(kC, kS, 40000, 443, 1, kSyn, kT0);
  Tcp(kC, kS, 40000, 443, 1, kSyn, kT0 + 1);
  Tcp(kC, kS, 40000, 443, 1, kSyn, kT0 + 2);
  ASSERT_EQ(Flows(kKey)->size(), 1u);
  EXPECT_EQ(diag.SplitOnSynReuse, 0u);
  // The fourth SYN in a row finds three packets: split.
  Tcp(kC, kS, 40000, 443, 1, kSyn, kT0 + 3);
  auto& flows = *Flows(kKey);
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_TRUE(flows[0]->Closed);
  EXPECT_EQ(flows[0]->Packets.size(), 3u);
  EXPECT_EQ(flows[1]->SplitReason, commons::SplitCause::kSynReuse);
  EXPECT_TRUE(flows[1]->Continuation);
  EXPECT_TRUE(flows[1]->PriorClosed);
  EXPECT_EQ(flows[1]->Packets.size(), 1u);
  EXPECT_EQ(flows[1]->FlowID, 1);
  EXPECT_EQ(diag.SplitOnSynReuse, 1u);
  // The flow's split reason reaches the diagnostics with its outcome.
  core::resolveFlowSNI(ctx, *flows[1], testsupport::Settled());
  ASSERT_EQ(diag.FlowPathology.size(), 1u);
  EXPECT_EQ(diag.FlowPathology[0].FlowID, 1);
  EXPECT_EQ(diag.FlowPathology[0].SplitReason, commons::SplitCause::kSynReuse);
}

TEST_F(Dispatch, SynReuseNeedsSynWithoutAckFromEitherSide) {
  for (int i = 0; i < 3; ++i) Tcp(kC, kS, 40000, 443, 1, kAck, kT0 + i);
  Tcp(kS, kC, 443, 40000, 1, kSyn | kAck, kT0 + 5);
  EXPECT_EQ(Flows(kKey)->size(), 1u) << "SYN with ACK never splits";
  Tcp(kS, kC, 443, 40000, 1, kSyn, kT0 + 6);
  EXPECT_EQ(Flows(kKey)->size(), 2u) << "a bare SYN from the server side splits too";
  // A closed flow takes no packet, even one inside its window.
  Tcp(kC, kS, 40000, 443, 1, kAck, kT0 + 7);
  EXPECT_EQ((*Flows(kKey))[0]->Packets.size(), 4u);
  EXPECT_EQ((*Flows(kKey))[1]->Packets.size(), 2u);
}

TEST_F(Dispatch, UdpIsNeverSplit) {
  for (int i = 0; i < 13; ++i) Feed(EthUdp(kC, kS, 5000, 443, Bytes(4, 0)), kT0 + i * 299 * kSecond);
  ASSERT_EQ(Flows(Tuple(kC, kS, 5000, 443, 17))->size(), 1u);
  EXPECT_EQ(Flows(Tuple(kC, kS, 5000, 443, 17))->front()->Packets.size(), 13u);
}

// A second ClientHello start on the client side splits when its sequence number lies
// strictly after the first one's in serial-number order.
TEST_F(Dispatch, SecondClientHelloSplitsBySerialNumberOrder) {
  struct Case {
    const char* what;
    std::uint32_t first, second;
    bool splits;
  } cases[] = {
      {"retransmission", 1000, 1000, false},
      {"later", 1000, 5000, true},
      {"earlier", 5000, 1000, false},
      {"across the wrap", 0xFFFFFED8u /* 2^32 - 296 */, 100, true},
      {"exactly 2^31 ahead", 7, 7 + 0x80000000u, false},
      {"2^31 - 1 ahead", 7, 7 + 0x7FFFFFFFu, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mp = core::FlowTable();
    flow_id = 0;
    diag = commons::NewSessionDiagnostics(capture::kZeroInstant);
    Tcp(kC, kS, 40000, 443, c.first, kPsh | kAck, kT0, ClientHelloStart());
    Tcp(kS, kC, 443, 40000, 1, kAck, kT0 + 1);
    Tcp(kC, kS, 40000, 443, c.second, kPsh | kAck, kT0 + 2, ClientHelloStart());
    auto& flows = *Flows(kKey);
    ASSERT_TRUE(flows[0]->SawClientHello);
    EXPECT_EQ(flows[0]->FirstChSeq, c.first) << "never moved by a later ClientHello";
    if (c.splits) {
      ASSERT_EQ(flows.size(), 2u);
      EXPECT_TRUE(flows[0]->Closed);
      EXPECT_EQ(flows[1]->SplitReason, commons::SplitCause::kSecondCh);
      EXPECT_TRUE(flows[1]->Continuation);
      EXPECT_FALSE(flows[1]->PriorClosed);
      EXPECT_TRUE(flows[1]->SawClientHello);
      EXPECT_EQ(flows[1]->FirstChSeq, c.second);
      EXPECT_EQ(diag.SplitOnNewClientHello, 1u);
    } else {
      ASSERT_EQ(flows.size(), 1u);
      EXPECT_EQ(flows[0]->Packets.size(), 3u);
      EXPECT_EQ(flows[0]->LastClientSeq, c.second);
      EXPECT_EQ(diag.SplitOnNewClientHello, 0u);
    }
  }
}

TEST_F(Dispatch, ClientHelloFromTheServerSideIsNotRecognised) {
  Tcp(kC, kS, 40000, 443, 1, kSyn, kT0);
  Tcp(kS, kC, 443, 40000, 100, kPsh | kAck, kT0 + 1, ClientHelloStart());
  EXPECT_FALSE(Flows(kKey)->front()->SawClientHello);
  // In a flow without one, a client ClientHello joins and is recorded.
  Tcp(kC, kS, 40000, 443, 2, kPsh | kAck, kT0 + 2, ClientHelloStart());
  const auto& f = *Flows(kKey)->front();
  EXPECT_EQ(Flows(kKey)->size(), 1u);
  EXPECT_TRUE(f.SawClientHello);
  EXPECT_EQ(f.FirstChSeq, 2u);
  EXPECT_EQ(f.FirstClientSeq, 1u);
  EXPECT_EQ(f.LastClientSeq, 2u);
}

TEST_F(Dispatch, SplitCarriesAName) {
  Tcp(kC, kS, 40000, 443, 10, kPsh | kAck, kT0, ClientHelloStart());
  commons::Flow& first = *Flows(kKey)->front();
  first.SNI = "example.com";  // as if already examined
  first.ALPN = "h2";
  Tcp(kC, kS, 40000, 443, 600, kPsh | kAck, kT0 + 1, ClientHelloStart());
  ASSERT_EQ(carry.count(kKey), 1u);
  EXPECT_EQ(carry[kKey].SNI, "example.com");
  EXPECT_EQ(carry[kKey].ALPN, "h2");
  EXPECT_EQ(carry[kKey].LastClientSeq, 10u);
  EXPECT_TRUE(carry[kKey].HasClientSeq);

  // A split flow without a name leaves the earlier entry alone.
  commons::Flow& second = *Flows(kKey)->back();
  second.SNI = commons::kNoName;
  Tcp(kC, kS, 40000, 443, 2000, kPsh | kAck, kT0 + 2, ClientHelloStart());
  EXPECT_EQ(Flows(kKey)->size(), 3u);
  EXPECT_EQ(carry[kKey].SNI, "example.com");
  EXPECT_EQ(carry[kKey].LastClientSeq, 10u);
}

TEST_F(Dispatch, FinAndRstOnlySetFlags) {
  Tcp(kC, kS, 40000, 443, 1, kFin | kAck, kT0);
  Tcp(kS, kC, 443, 40000, 1, kRst, kT0 + 1);
  Tcp(kC, kS, 40000, 443, 2, kPsh | kAck, kT0 + 2, {1, 2, 3});
  auto& flows = *Flows(kKey);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_TRUE(flows[0]->SawFin);
  EXPECT_TRUE(flows[0]->SawRst);
  EXPECT_EQ(flows[0]->Packets.size(), 3u);
}

TEST_F(Dispatch, FlowIdsFollowCreationOrderOverAllKeys) {
  Tcp(kC, kS, 40000, 443, 1, kAck, kT0);                                      // 0
  Feed(EthUdp(kC, kS, 5000, 443, {1}), kT0 + 1);                              // 1
  Tcp(kS, kC, 443, 40000, 1, kAck, kT0 + 2);                                  // joins 0
  for (int i = 0; i < 3; ++i) Tcp(kC, kS, 40000, 443, 1, kSyn, kT0 + 3 + i);  // the 2nd splits: 2
  Tcp("10.0.0.9", kS, 1, 2, 1, kAck, kT0 + 9);                                // 3
  EXPECT_EQ(flow_id, 4);
  EXPECT_EQ((*Flows(kKey))[0]->FlowID, 0);
  EXPECT_EQ((*Flows(kKey))[1]->FlowID, 2);
  EXPECT_EQ(Flows(Tuple(kC, kS, 5000, 443, 17))->front()->FlowID, 1);
  EXPECT_EQ(Flows(Tuple("10.0.0.9", kS, 1, 2, 6))->front()->FlowID, 3);
}

// The step is handed the table's own key record, as dispatch finds it. Adding to a present key
// must neither enter the key again nor move that record away.
TEST_F(Dispatch, AddPacketToFlowsTakesTheTablesOwnKeyRecord) {
  for (std::uint16_t port = 1; port <= 12; ++port) Tcp(kC, kS, port, 443, 1, kAck, kT0);
  ASSERT_EQ(mp.size(), 12u);
  const commons::FiveTuple key = Tuple(kC, kS, 7, 443, 6);
  const std::uint64_t h = core::FlowTable::KeyHash(key);
  const core::FlowTable::PairSlot slot = mp.FindPair(key, h);
  ASSERT_NE(slot.list, nullptr);
  testsupport::HeldPacket p = MakePacket(EthTcp(kC, kS, 7, 443, 2, kAck), kT0 + 1);
  core::AddPacketToFlows(ctx, p.packet, mp, slot.list, slot.direction, *slot.key, h, flow_id);
  EXPECT_EQ(mp.size(), 12u);
  auto* flows = Flows(Tuple(kC, kS, 7, 443, 6));
  ASSERT_NE(flows, nullptr);
  ASSERT_EQ(flows->size(), 1u);
  EXPECT_EQ(flows->front()->Packets.size(), 2u);
  EXPECT_EQ(flows->front()->FiveTuple, key);
  EXPECT_EQ(flow_id, 12);
}

}  // namespace
}  // namespace flowtest
