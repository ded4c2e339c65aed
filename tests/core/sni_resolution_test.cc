/*
 * Tests for resolveFlowSNI, isNonTLSPort and the QUIC connection-ID index that resolution reads
 * and fills. Each test builds a Flow by hand with Unnamed, which is already examined and named
 * "nan". It may seed the fixture's `carry` map, keyed by five-tuple, or its `cids` index, then
 * calls resolveFlowSNI with testsupport::Settled(). It checks the flow's Reason, SNI and ALPN, the
 * pathology entry appended to `diag`, and what `carry` and `cids` hold afterwards. Because `ctx`,
 * `carry`, `cids` and `diag` belong to the fixture, looping tests reset them before every case.
 */
#include "core/sni_resolution.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "commons/session_diagnostics.h"
#include "core/quic_cid_index.h"
#include "resolution_support.h"
#include "support/fixtures.h"

namespace core {
namespace {

using commons::ChFailure;
using commons::FiveTuple;
using commons::Flow;
using commons::ResolutionDetail;
using commons::SNIInfo;
using commons::SNIReason;
using commons::SniSuccess;
using testsupport::FromHex;

// The default ports 50000 and 443 are both outside the non-TLS port set checked below, so a plain
// Tuple never hits the port rule by accident.
FiveTuple Tuple(std::uint8_t proto, std::uint16_t cport = 50000, std::uint16_t sport = 443) {
  return ResolutionTuple(proto, cport, sport);
}

// A flow that has been examined already (so the resolution does not examine it again) and
// found no name; each case changes what it needs.
Flow Unnamed(std::uint8_t proto, ChFailure failure = ChFailure::kNone) {
  Flow f;
  // OutcomeTable checks that every pathology entry carries this id 42.
  f.FlowID = 42;
  f.FiveTuple = Tuple(proto);
  // "nan" is the only value that marks a flow as unnamed; OutcomeTable uses `SNI != "nan"` to tell
  // named cases apart, so even "" counts as a name.
  f.SNI = "nan";
  f.ALPN = "nan";
  f.ChParseFailureDetail = failure;
  return f;
}

// Direction is stored as given; the connection-ID hit case passes 1 and still resolves, so a short
// header is read whichever way the packet went.
void AddPayload(Flow& f, const std::string& hex, std::uint8_t dir = 0) {
  commons::PacketInfo p;
  p.Direction = dir;
  p.Transport_payload = commons::Payload::Copy(FromHex(hex));
  f.Packets.push_back(std::move(p));
}

class SniResolutionTest : public ResolutionTest {
 protected:
  // Each resolveFlowSNI call appends one entry while the list is below its cap, so the newest
  // entry belongs to the last call.
  const commons::FlowPathologyEntry& Last() const { return diag.FlowPathology.back(); }
};

constexpr std::uint8_t kTCP = 6;
constexpr std::uint8_t kUDP = 17;

// Over every port number, on either end of the key and for both protocols: exactly the
// ports of plain-text and local-network services mark a flow, and no other port does.
TEST(NonTLSPorts, ServerOrClientPortInTheFixedSet) {
  const std::set<std::uint16_t> want = {53, 67, 68, 80, 123, 137, 138, 139, 161, 162, 1900, 3478, 3479, 5353};
  for (std::uint8_t proto : {kTCP, kUDP}) {
    std::set<std::uint16_t> as_server, as_client;
    // The counter is 32-bit because a 16-bit `port <= 0xffff` would always be true and the loop
    // would never end.
    for (std::uint32_t port = 0; port <= 0xffff; ++port) {
      const auto p = static_cast<std::uint16_t>(port);
      // The server port is varied with the client port held at 50000, then the client port with
      // the server port held at 443, so each end is tested alone.
      if (isNonTLSPort(Tuple(proto, 50000, p))) as_server.insert(p);
      if (isNonTLSPort(Tuple(proto, p, 443))) as_client.insert(p);
    }
    EXPECT_EQ(as_server, want) << int{proto};
    EXPECT_EQ(as_client, want) << int{proto};
  }
}

// Every outcome row of the decision, in its order, for a flow built by hand.
TEST_F(SniResolutionTest, OutcomeTable) {
  struct Case {
    const char* what;
    std::function<Flow()> make;
    // A nullopt here leaves the key absent from `carry`.
    std::optional<SNIInfo> carried;  // entry under the flow's key before the call
    SNIReason reason;
    commons::PathologyDetail detail;
    // Expected pathology Extra text; only a refused sequence jump fills it in this table.
    const char* extra;
    const char* sni;
    const char* alpn;
  };
  // Fields are SNI, ALPN, LastClientSeq and HasClientSeq, so carry windows in the cases are
  // measured from 1000.
  const SNIInfo stored{"stored.example", "h2", 1000, true};
  const Case cases[] = {
      {"named TCP flow",
       [] {
         Flow f = Unnamed(kTCP);
         f.SNI = "a.example";
         f.ALPN = "h2";
         f.SniSuccessDetail = SniSuccess::kTcpCh;
         return f;
       },
       std::nullopt, SNIReason::kClientHello, SniSuccess::kTcpCh, "", "a.example", "h2"},
      {"named UDP flow keeps its QUIC classification",
       [] {
         Flow f = Unnamed(kUDP);
         f.SNI = "q.example";
         f.ALPN = "h3";
         // A success detail already set on the flow is kept, not replaced by the default for its
         // protocol.
         f.SniSuccessDetail = SniSuccess::kQuicInitialMulti;
         return f;
       },
       std::nullopt, SNIReason::kClientHello, SniSuccess::kQuicInitialMulti, "", "q.example", "h3"},
      {"named UDP flow without success detail",
       [] {
         // With no success detail, a named UDP flow is reported as kQuicInitialCh and a named TCP
         // flow as kTcpCh.
         Flow f = Unnamed(kUDP);
         f.SNI = "q.example";
         return f;
       },
       std::nullopt, SNIReason::kClientHello, SniSuccess::kQuicInitialCh, "", "q.example", "nan"},
      {"named TCP flow without success detail",
       [] {
         Flow f = Unnamed(kTCP);
         f.SNI = "t.example";
         return f;
       },
       std::nullopt, SNIReason::kClientHello, SniSuccess::kTcpCh, "", "t.example", "nan"},
      {"empty name counts as a name",
       [] {
         Flow f = Unnamed(kTCP);
         f.SNI = "";
         f.SniSuccessDetail = SniSuccess::kTcpCh;
         return f;
       },
       std::nullopt, SNIReason::kClientHello, SniSuccess::kTcpCh, "", "", "nan"},
      {"named flow keeps an earlier reason",
       [] {
         Flow f = Unnamed(kTCP);
         f.SNI = "c.example";
         // The named path keeps an existing reason but still overwrites the stored entry with this
         // flow's name, as the carry-map check below shows.
         f.Reason = SNIReason::kCarry;
         return f;
       },
       stored, SNIReason::kCarry, SniSuccess::kTcpCh, "", "c.example", "nan"},
      {"prior flow closed refuses before any sequence test",
       [] {
         // FirstClientSeq 1001 is only 1 past the stored 1000, inside the window, yet PriorClosed
         // refuses first. The kTruncated failure is not reported either.
         Flow f = Unnamed(kTCP, ChFailure::kTruncated);
         f.PriorClosed = true;
         f.HasClientSeq = true;
         f.FirstClientSeq = 1001;
         return f;
       },
       stored, SNIReason::kCarryRefused, ResolutionDetail::kClosedPriorFlow, "", "nan", "nan"},
      {"sequence jump too far",
       [] {
         Flow f = Unnamed(kTCP);
         f.HasClientSeq = true;
         // The delta is 20001000 - 1000 = 20000000, above the upper bound 16777216, so the carry
         // is refused and the numbers are written into Extra.
         f.FirstClientSeq = 1000 + 20000000;
         return f;
       },
       stored, SNIReason::kCarryRefused, ResolutionDetail::kSeqAdvanceOutOfRange,
       "delta=20000000 window=[-1048576,16777216]", "nan", "nan"},
      {"TCP carry within the window",
       [] {
         // The delta is 5000 - 1000 = 4000, inside the window. The carry is tried before
         // kNotTlsData is looked at.
         Flow f = Unnamed(kTCP, ChFailure::kNotTlsData);
         f.HasClientSeq = true;
         f.FirstClientSeq = 5000;
         return f;
       },
       stored, SNIReason::kCarry, ResolutionDetail::kCarryTcp, "", "stored.example", "h2"},
      {"TCP carry when the flow has no client sequence",
       [] {
         Flow f = Unnamed(kTCP);
         // HasClientSeq is false, so the window is skipped even for a sequence far out of range.
         f.FirstClientSeq = 999999999;
         return f;
       },
       stored, SNIReason::kCarry, ResolutionDetail::kCarryTcp, "", "stored.example", "h2"},
      {"TCP carry when the entry has no client sequence",
       [] {
         Flow f = Unnamed(kTCP);
         f.HasClientSeq = true;
         f.FirstClientSeq = 999999999;
         return f;
       },
       SNIInfo{"s2.example", "nan", 5, false}, SNIReason::kCarry, ResolutionDetail::kCarryTcp, "", "s2.example", "nan"},
      {"UDP carry has no sequence test",
       [] {
         // A UDP flow takes the five-tuple carry with no sequence test, and it is reported as
         // kCarryQuicCid.
         Flow f = Unnamed(kUDP, ChFailure::kShortHeaderNoCtx);
         f.HasClientSeq = true;
         f.FirstClientSeq = 999999999;
         return f;
       },
       stored, SNIReason::kCarry, ResolutionDetail::kCarryQuicCid, "", "stored.example", "h2"},
      {"carry overwrites an earlier reason",
       [] {
         Flow f = Unnamed(kTCP);
         f.Reason = SNIReason::kNoClientHello;
         return f;
       },
       stored, SNIReason::kCarry, ResolutionDetail::kCarryTcp, "", "stored.example", "h2"},
      {"carry comes before the port rule",
       [] {
         Flow f = Unnamed(kTCP);
         f.FiveTuple.ServerPort = 80;
         return f;
       },
       stored, SNIReason::kCarry, ResolutionDetail::kCarryTcp, "", "stored.example", "h2"},
      {"port 80 without carry",
       [] {
         Flow f = Unnamed(kTCP);
         f.FiveTuple.ServerPort = 80;
         return f;
       },
       std::nullopt, SNIReason::kNotTLS, ResolutionDetail::kNotTlsPort, "", "nan", "nan"},
      {"client port 53 wins over any failure detail",
       [] {
         Flow f = Unnamed(kUDP, ChFailure::kQuicV2);
         // The port rule matches the client end too. Port 53 is reached before the kQuicV2 detail,
         // so the flow becomes not_tls.
         f.FiveTuple.ClientPort = 53;
         return f;
       },
       std::nullopt, SNIReason::kNotTLS, ResolutionDetail::kNotTlsPort, "", "nan", "nan"},
      {"no failure detail", [] { return Unnamed(kTCP); }, std::nullopt, SNIReason::kNoClientHello,
       ResolutionDetail::kNoClientHelloSeen, "", "nan", "nan"},
      {"no failure detail keeps an earlier reason",
       [] {
         Flow f = Unnamed(kTCP);
         f.Reason = SNIReason::kNotTLS;
         return f;
       },
       std::nullopt, SNIReason::kNotTLS, ResolutionDetail::kNoClientHelloSeen, "", "nan", "nan"},
      {"short headers, empty index",
       [] {
         Flow f = Unnamed(kUDP, ChFailure::kShortHeaderNoCtx);
         // A short header whose ID is not in the empty index leaves the failure detail itself as
         // the pathology detail.
         AddPayload(f, "40 0102030405060708 00");
         return f;
       },
       std::nullopt, SNIReason::kUnlinkableMigration, ChFailure::kShortHeaderNoCtx, "", "nan", "nan"},
      {"quic_v2", [] { return Unnamed(kUDP, ChFailure::kQuicV2); }, std::nullopt, SNIReason::kUnsupportedVersion,
       ChFailure::kQuicV2, "", "nan", "nan"},
      {"not TLS data on a continuation",
       [] {
         Flow f = Unnamed(kTCP, ChFailure::kNotTlsData);
         // On a continuation, non-TLS data no longer proves not_tls, so the flow falls back to
         // no_clienthello.
         f.Continuation = true;
         return f;
       },
       std::nullopt, SNIReason::kNoClientHello, ResolutionDetail::kNoClientHelloSeen, "", "nan", "nan"},
      {"not TLS data", [] { return Unnamed(kTCP, ChFailure::kNotTlsData); }, std::nullopt, SNIReason::kNotTLS,
       ResolutionDetail::kNotTlsPort, "", "nan", "nan"},
      {"not TLS data overwrites an earlier reason",
       [] {
         Flow f = Unnamed(kTCP, ChFailure::kNotTlsData);
         f.Reason = SNIReason::kNoClientHello;
         return f;
       },
       std::nullopt, SNIReason::kNotTLS, ResolutionDetail::kNotTlsPort, "", "nan", "nan"},
      {"zero bytes after FIN",
       [] {
         // A zero-byte flow counts as not TLS only once it has seen a FIN or RST. While the
         // connection is still open it stays no_clienthello.
         Flow f = Unnamed(kTCP, ChFailure::kNotTlsZeroBytes);
         f.SawFin = true;
         return f;
       },
       std::nullopt, SNIReason::kNotTLS, ResolutionDetail::kNotTlsPort, "", "nan", "nan"},
      {"zero bytes after RST",
       [] {
         Flow f = Unnamed(kTCP, ChFailure::kNotTlsZeroBytes);
         f.SawRst = true;
         return f;
       },
       std::nullopt, SNIReason::kNotTLS, ResolutionDetail::kNotTlsPort, "", "nan", "nan"},
      {"zero bytes, connection still open", [] { return Unnamed(kTCP, ChFailure::kNotTlsZeroBytes); }, std::nullopt,
       SNIReason::kNoClientHello, ResolutionDetail::kNoClientHelloSeen, "", "nan", "nan"},
      {"TCP truncated", [] { return Unnamed(kTCP, ChFailure::kTruncated); }, std::nullopt, SNIReason::kChParseFailed,
       ChFailure::kTruncated, "", "nan", "nan"},
      {"gap in ClientHello", [] { return Unnamed(kTCP, ChFailure::kGapInClientHello); }, std::nullopt,
       SNIReason::kChParseFailed, ChFailure::kGapInClientHello, "", "nan", "nan"},
      {"retransmit mismatch", [] { return Unnamed(kTCP, ChFailure::kRetransmitMismatch); }, std::nullopt,
       SNIReason::kChParseFailed, ChFailure::kRetransmitMismatch, "", "nan", "nan"},
      {"QUIC CRYPTO gap keeps its ALPN",
       [] {
         // Parse failures leave the ALPN already on the flow in place.
         Flow f = Unnamed(kUDP, ChFailure::kQuicGap);
         f.ALPN = "h3";
         return f;
       },
       std::nullopt, SNIReason::kChParseFailed, ChFailure::kQuicGap, "", "nan", "h3"},
      {"QUIC truncated overwrites an earlier reason",
       [] {
         Flow f = Unnamed(kUDP, ChFailure::kTruncated);
         f.Reason = SNIReason::kNoClientHello;
         return f;
       },
       std::nullopt, SNIReason::kChParseFailed, ChFailure::kTruncated, "", "nan", "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from an empty index, carry map and pathology list, so one case never feeds
    // the next.
    cids = QuicCidIndex();
    carry.clear();
    diag.FlowPathology.clear();
    Flow f = c.make();
    if (c.carried) carry[f.FiveTuple] = *c.carried;
    // This is captured before the call because a carry replaces "nan" with the stored name.
    const bool named = f.SNI != "nan";

    resolveFlowSNI(ctx, f, testsupport::Settled());

    EXPECT_EQ(f.Reason, c.reason);
    EXPECT_EQ(f.SNI, c.sni);
    EXPECT_EQ(f.ALPN, c.alpn);
    // Each call appends exactly one entry.
    ASSERT_EQ(diag.FlowPathology.size(), 1u);
    EXPECT_EQ(Last().FlowID, 42);
    EXPECT_EQ(Last().Reason, c.reason);
    EXPECT_EQ(Last().SpecificDetail, c.detail);
    EXPECT_EQ(Last().Extra, c.extra);
    EXPECT_EQ(Last().SplitReason, f.SplitReason) << "the entry carries the flow's split reason";

    // Only the resolved path writes the carry map; a carried flow leaves the entry alone.
    auto it = carry.find(f.FiveTuple);
    // A named flow must leave an entry mirroring its own name, ALPN and sequence state. A carried
    // flow must leave the seeded entry unchanged. Any other outcome must not create an entry.
    if (named) {
      ASSERT_NE(it, carry.end());
      EXPECT_EQ(it->second.SNI, f.SNI);
      EXPECT_EQ(it->second.ALPN, f.ALPN);
      EXPECT_EQ(it->second.LastClientSeq, f.LastClientSeq);
      EXPECT_EQ(it->second.HasClientSeq, f.HasClientSeq);
    } else if (c.carried) {
      ASSERT_NE(it, carry.end());
      EXPECT_EQ(it->second.SNI, c.carried->SNI);
      EXPECT_EQ(it->second.LastClientSeq, c.carried->LastClientSeq);
    } else {
      EXPECT_EQ(it, carry.end());
    }
  }
}

TEST_F(SniResolutionTest, CarryFromAnEarlierFlowIsTakenAsIs) {
  carry[Tuple(kTCP)] = SNIInfo{"stored.example", "h2", 1000, true};
  Flow f = Unnamed(kTCP);
  f.HasClientSeq = true;
  f.FirstClientSeq = 1500;
  // 900000 is well past the stored 1000; it checks that this value is not copied back into the
  // entry.
  f.LastClientSeq = 900000;
  resolveFlowSNI(ctx, f, testsupport::Settled());
  EXPECT_EQ(f.Reason, SNIReason::kCarry);
  // The carried flow does not write its own sequence numbers back.
  EXPECT_EQ(carry.at(Tuple(kTCP)).LastClientSeq, 1000u);
}

// The window runs from -1048576 to 16777216 inclusive around the stored LastClientSeq. Differences
// are taken modulo 2^32, so 4294967000 to 100 is +396. Both half-way points, +2^31 and -2^31, are
// refused.
TEST_F(SniResolutionTest, SequenceWindowBoundsAndWrapAround) {
  struct Case {
    std::uint32_t prevLast;
    std::uint32_t first;
    bool accepted;
    const char* extra;  // when refused
  };
  const Case cases[] = {
      {2000000, 2000000 - 1048576, true, ""},
      {2000000, 2000000 - 1048577, false, "delta=-1048577 window=[-1048576,16777216]"},
      {1000, 1000 + 16777216, true, ""},
      {1000, 1000 + 16777217, false, "delta=16777217 window=[-1048576,16777216]"},
      {1000, 1000, true, ""},
      {4294967296u - 296, 100, true, ""},  // +396 across the wrap
      {100, 4294967296u - 296, true, ""},  // -396 across the wrap
      {0, 2147483648u, false, "delta=2147483648 window=[-1048576,16777216]"},
      {2147483648u, 0, false, "delta=-2147483648 window=[-1048576,16777216]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.prevLast << " -> " << c.first);
    carry.clear();
    // Each case seeds a fresh entry, so only its own prevLast is compared.
    carry[Tuple(kTCP)] = SNIInfo{"s.example", "h2", c.prevLast, true};
    Flow f = Unnamed(kTCP);
    f.HasClientSeq = true;
    f.FirstClientSeq = c.first;
    resolveFlowSNI(ctx, f, testsupport::Settled());
    if (c.accepted) {
      EXPECT_EQ(f.Reason, SNIReason::kCarry);
      EXPECT_EQ(f.SNI, "s.example");
    } else {
      EXPECT_EQ(f.Reason, SNIReason::kCarryRefused);
      EXPECT_EQ(f.SNI, "nan");
      EXPECT_EQ(Last().SpecificDetail, ResolutionDetail::kSeqAdvanceOutOfRange);
      EXPECT_EQ(Last().Extra, c.extra);
    }
  }
}

TEST_F(SniResolutionTest, KeyOfTheOtherOrientationIsNotSeen) {
  // This key has client and server swapped. The lookup uses the flow's own orientation, so the
  // entry is not found.
  FiveTuple rev = Tuple(kTCP, 443, 50000);
  rev.ClientIP = Tuple(kTCP).ServerIP;
  rev.ServerIP = Tuple(kTCP).ClientIP;
  carry[rev] = SNIInfo{"rev.example", "h2", 0, false};
  Flow f = Unnamed(kTCP);
  resolveFlowSNI(ctx, f, testsupport::Settled());
  EXPECT_EQ(f.Reason, SNIReason::kNoClientHello);
  EXPECT_EQ(f.SNI, "nan");
}

TEST_F(SniResolutionTest, ConnectionIdCarryThroughTheIndex) {
  // Registering an ID once gives a hit. Registering one ID under two names, as with
  // 1111111111111111 below, makes lookups of it ambiguous.
  cids.RegisterQuicCid("0102030405060708", 8, SNIInfo{"q.example", "h3", 0, false});
  cids.RegisterQuicCid("1111111111111111", 8, SNIInfo{"a.example", "h3", 0, false});
  cids.RegisterQuicCid("1111111111111111", 8, SNIInfo{"b.example", "h3", 0, false});

  Flow hit = Unnamed(kUDP, ChFailure::kShortHeaderNoCtx);
  // The eight bytes after the first byte of this short header are the ID registered with length 8
  // above.
  AddPayload(hit, "43 0102030405060708 ee", 1);
  resolveFlowSNI(ctx, hit, testsupport::Settled());
  EXPECT_EQ(hit.Reason, SNIReason::kCarry);
  EXPECT_EQ(hit.SNI, "q.example");
  EXPECT_EQ(hit.ALPN, "h3");
  EXPECT_EQ(Last().SpecificDetail, ResolutionDetail::kCarryQuicCid);

  Flow ambiguous = Unnamed(kUDP, ChFailure::kShortHeaderNoCtx);
  AddPayload(ambiguous, "43 1111111111111111 ee");
  resolveFlowSNI(ctx, ambiguous, testsupport::Settled());
  EXPECT_EQ(ambiguous.Reason, SNIReason::kUnlinkableMigration);
  EXPECT_EQ(ambiguous.SNI, "nan");
  // An ambiguous ID refuses the carry and records kCidAmbiguous, not the original failure detail.
  EXPECT_EQ(Last().SpecificDetail, ResolutionDetail::kCidAmbiguous);

  Flow unknown = Unnamed(kUDP, ChFailure::kShortHeaderNoCtx);
  AddPayload(unknown, "43 2222222222222222 ee");
  resolveFlowSNI(ctx, unknown, testsupport::Settled());
  EXPECT_EQ(unknown.Reason, SNIReason::kUnlinkableMigration);
  // An unknown ID keeps kShortHeaderNoCtx as the detail.
  EXPECT_EQ(Last().SpecificDetail, ChFailure::kShortHeaderNoCtx);

  // A TCP flow never asks the index, whatever its detail.
  Flow tcp = Unnamed(kTCP, ChFailure::kShortHeaderNoCtx);
  AddPayload(tcp, "43 0102030405060708 ee");
  resolveFlowSNI(ctx, tcp, testsupport::Settled());
  // The same detail on TCP is treated as a parse failure, not a migration.
  EXPECT_EQ(tcp.Reason, SNIReason::kChParseFailed);
  EXPECT_EQ(tcp.SNI, "nan");
}

TEST_F(SniResolutionTest, NamedUdpFlowRegistersItsLongHeaderIds) {
  Flow f = Unnamed(kUDP);
  f.SNI = "";  // an empty name is registered like any other
  f.ALPN = "h3";
  f.SniSuccessDetail = SniSuccess::kQuicInitialCh;
  f.HasClientSeq = true;
  f.LastClientSeq = 99;
  AddPayload(f, "c3 00000001 08 0102030405060708 04 a1a2a3a4 00", 0);  // client Initial
  AddPayload(f, "c1 00000001 04 a1a2a3a4 05 b1b2b3b4b5 00", 1);        // server Initial
  // DCID length 0 is followed by SCID length 3, so c1c2c3 is registered while the empty DCID is
  // not.
  AddPayload(f, "e0 6b3343cf 00 03 c1c2c3", 1);                        // other version, empty DCID
  AddPayload(f, "43 d1d2d3d4d5d6d7d8 00", 0);                          // short header: no ID
  // A length of 0x14 asks for 20 bytes where only 2 remain, so nothing is registered from this
  // packet.
  AddPayload(f, "c3 00000001 14 0102", 0);                             // DCID runs past the end
  f.Packets.emplace_back();                                            // payload not kept
  resolveFlowSNI(ctx, f, testsupport::Settled());

  EXPECT_EQ(f.Reason, SNIReason::kClientHello);
  std::set<std::string> keys;
  // Index entries take the flow's name and ALPN but not its sequence state: LastClientSeq 99 is
  // not stored.
  for (const auto& [k, v] : cids.quicCidToSNI) {
    keys.insert(k);
    EXPECT_EQ(v.SNI, "");
    EXPECT_EQ(v.ALPN, "h3");
    EXPECT_EQ(v.LastClientSeq, 0u);
    EXPECT_FALSE(v.HasClientSeq);
  }
  EXPECT_EQ(keys, std::set<std::string>({"0102030405060708", "a1a2a3a4", "b1b2b3b4b5", "c1c2c3"}));
  // a1a2a3a4 appears in both Initials but adds its length 4 only once.
  EXPECT_EQ(cids.quicCidLengths, std::set<int>({3, 4, 5, 8}));
  // Seeing the same ID twice from one flow with the same name is not a collision.
  EXPECT_TRUE(cids.quicCidCollision.empty());

  // A second connection naming another server through the same ID makes it ambiguous.
  Flow g = Unnamed(kUDP);
  // A different client port gives a second key, so g is a separate connection that names a1a2a3a4
  // for another server.
  g.FiveTuple.ClientPort = 50009;
  g.SNI = "other.example";
  AddPayload(g, "c3 00000001 04 a1a2a3a4 00 00");
  resolveFlowSNI(ctx, g, testsupport::Settled());
  EXPECT_EQ(cids.quicCidCollision, QuicCidSet({"a1a2a3a4"}));

  // A named TCP flow registers nothing, whatever its payloads look like.
  cids = QuicCidIndex();
  Flow t = Unnamed(kTCP);
  t.SNI = "t.example";
  AddPayload(t, "c3 00000001 08 0102030405060708 04 a1a2a3a4 00");
  resolveFlowSNI(ctx, t, testsupport::Settled());
  EXPECT_TRUE(cids.quicCidToSNI.empty());
}

TEST_F(SniResolutionTest, RepeatedResolutionAppendsOneEntryPerCall) {
  // First call: nothing known, "no_clienthello". Then the key enters the carry map and the
  // same flow, resolved again at a later early save, becomes "carry"; a third call takes the
  // resolved path with the carried name and keeps "carry".
  Flow f = Unnamed(kTCP);
  f.FlowID = 7;
  // In the first call nothing is stored, so the flow becomes no_clienthello.
  resolveFlowSNI(ctx, f, testsupport::Settled());
  EXPECT_EQ(f.Reason, SNIReason::kNoClientHello);
  carry[f.FiveTuple] = SNIInfo{"later.example", "h2", 0, false};
  // In the second call the flow is still "nan" and takes the stored name through the carry.
  resolveFlowSNI(ctx, f, testsupport::Settled());
  EXPECT_EQ(f.Reason, SNIReason::kCarry);
  f.HasClientSeq = true;
  f.LastClientSeq = 777;
  // The flow now carries later.example, so this call takes the named path. It keeps kCarry and
  // writes LastClientSeq 777 into the entry.
  resolveFlowSNI(ctx, f, testsupport::Settled());
  EXPECT_EQ(f.Reason, SNIReason::kCarry);
  EXPECT_EQ(carry.at(f.FiveTuple).LastClientSeq, 777u);

  ASSERT_EQ(diag.FlowPathology.size(), 3u);
  EXPECT_EQ(diag.FlowPathology[0].SpecificDetail, ResolutionDetail::kNoClientHelloSeen);
  EXPECT_EQ(diag.FlowPathology[1].SpecificDetail, ResolutionDetail::kCarryTcp);
  // The named path's entry reports kTcpCh, the default for a TCP flow with no success detail.
  EXPECT_EQ(diag.FlowPathology[2].SpecificDetail, SniSuccess::kTcpCh);
  for (const auto& e : diag.FlowPathology) EXPECT_EQ(e.FlowID, 7);

  // A zero-bytes flow still open becomes "not_tls" once it has seen its FIN.
  Flow z = Unnamed(kTCP, ChFailure::kNotTlsZeroBytes);
  // A distinct client port keeps z away from the entry stored for f.
  z.FiveTuple.ClientPort = 50001;
  resolveFlowSNI(ctx, z, testsupport::Settled());
  EXPECT_EQ(z.Reason, SNIReason::kNoClientHello);
  z.SawFin = true;
  // The same flow resolved again after a FIN moves from no_clienthello to not_tls.
  resolveFlowSNI(ctx, z, testsupport::Settled());
  EXPECT_EQ(z.Reason, SNIReason::kNotTLS);
}

TEST_F(SniResolutionTest, FullPathologyListStillResolves) {
  // The list is filled to its cap, so no further entry can be appended.
  diag.FlowPathology.resize(commons::MaxFlowPathologyEntries);
  Flow f = Unnamed(kTCP);
  f.SNI = "full.example";
  // Resolution still sets the reason and writes the carry map when no pathology entry can be
  // added.
  resolveFlowSNI(ctx, f, testsupport::Settled());
  EXPECT_EQ(diag.FlowPathology.size(), commons::MaxFlowPathologyEntries);
  EXPECT_EQ(f.Reason, SNIReason::kClientHello);
  EXPECT_EQ(carry.at(f.FiveTuple).SNI, "full.example");

  // kQuicV2 gives kUnsupportedVersion even on a TCP flow; the protocol is not checked for this
  // detail.
  Flow g = Unnamed(kTCP, ChFailure::kQuicV2);
  g.FiveTuple.ClientPort = 50002;
  resolveFlowSNI(ctx, g, testsupport::Settled());
  EXPECT_EQ(g.Reason, SNIReason::kUnsupportedVersion);
  EXPECT_EQ(diag.FlowPathology.size(), commons::MaxFlowPathologyEntries);
}

}  // namespace
}  // namespace core
