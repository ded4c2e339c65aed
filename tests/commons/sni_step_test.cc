// The per-flow SNI step: which packets it examines, in which direction, and what it records.
#include <gtest/gtest.h>

#include "commons/flow.h"
#include "quic_fixture.h"
#include "support/tls_builder.h"

namespace commons {
namespace {

using tlstest::AlpnExt;
using tlstest::Bytes;
using tlstest::ClientHello;
using tlstest::Record;
using tlstest::SniExt;

// IP protocol number 6 is TCP. NewFlow writes it into the five-tuple, and that value is what sends
// Get_Set_SNI down its TCP path.
constexpr std::uint8_t kTCP = 6;

// Every test flow starts with no packets and the same ports, client 50000 and server 443. Only the
// protocol differs between tests, so each outcome depends on the packets alone.
Flow NewFlow(std::uint8_t proto) {
  Flow f;
  f.FiveTuple.Protocol = proto;
  f.FiveTuple.ClientPort = 50000;
  f.FiveTuple.ServerPort = 443;
  return f;
}

// Appends a packet; sequence numbers of one direction follow on from the previous payload.
void Add(Flow& f, std::uint8_t dir, const Bytes& payload = {}) {
  // Direction 0 starts at sequence 1000 and direction 1 at 9000. The loop keeps overwriting seq,
  // so it ends with the last packet of this direction. For example, a 50-byte payload at 1000
  // makes the next packet start at 1050, while an empty packet leaves the next one on the same
  // number.
  std::uint32_t seq = dir == 0 ? 1000 : 9000;
  for (const PacketInfo& p : f.Packets) {
    if (p.Direction == dir) seq = p.TCP_SEQ + static_cast<std::uint32_t>(p.Transport_payload.size());
  }
  PacketInfo p;
  p.Direction = dir;
  p.TCP_SEQ = seq;
  // An empty payload stays default, so the record carries no transport bytes. Such records still
  // count toward the per-direction packet limit tested below.
  if (!payload.empty()) p.Transport_payload = Payload::Copy(payload);
  f.Packets.push_back(std::move(p));
}

// Wraps a ClientHello holding exactly the given extensions in one TLS record. An empty list yields
// a hello with neither SNI nor ALPN.
Bytes Hello(std::vector<Bytes> extensions) {
  ClientHello ch;
  ch.extensions = std::move(extensions);
  return Record(ch.Build());
}

// sni and alpn are the strings expected in Flow::SNI and Flow::ALPN. The cases expect "nan"
// wherever nothing was found, and they expect "" only for an empty host name.
struct StepCase {
  const char* what;
  std::function<void(Flow&)> fill;
  const char* sni;
  const char* alpn;
  SniSuccess success;
  ChFailure failure;
};

// Each case gets a fresh flow, so packets never carry over between cases. Every case also expects
// Reason to stay kNone.
void RunCases(std::uint8_t proto, const std::vector<StepCase>& cases) {
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.what);
    Flow f = NewFlow(proto);
    c.fill(f);
    // Runs once, after all packets are added, reading version 1 only. That is why the version 2
    // packet below yields kQuicV2.
    f.Get_Set_SNI(commons::QuicVersions::kVersion1, testsupport::Settled());
    EXPECT_EQ(f.SNI, c.sni);
    EXPECT_EQ(f.ALPN, c.alpn);
    EXPECT_EQ(f.SniSuccessDetail, c.success);
    EXPECT_EQ(f.ChParseFailureDetail, c.failure);
    EXPECT_EQ(f.Reason, SNIReason::kNone);
  }
}

TEST(GetSetSNI, TcpOutcomes) {
  // A plain HTTP request line does not begin a TLS record. In direction 0 it yields kNotTlsData.
  const Bytes notTls = tlstest::Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1'};
  RunCases(kTCP, {
                     {"two names and two protocols: the first of each",
                      [](Flow& f) {
                        Add(f, 0, Hello({SniExt({"a.example", "b.example"}), AlpnExt({"h2", "http/1.1"})}));
                        Add(f, 1);
                      },
                      "a.example", "h2", SniSuccess::kTcpCh, ChFailure::kNone},
                     {"valid direction 0 without a name is final",
                      [](Flow& f) {
                        Add(f, 0, Hello({AlpnExt({"h2"})}));
                        Add(f, 1, Hello({SniExt({"rev.example"})}));
                      },
                      "nan", "h2", SniSuccess::kNone, ChFailure::kNone},
                     {"valid direction 0 without name or ALPN", [](Flow& f) { Add(f, 0, Hello({})); }, "nan", "nan",
                      SniSuccess::kNone, ChFailure::kNone},
                     {"direction 1 holds the ClientHello",
                      [&](Flow& f) {
                        Add(f, 0, notTls);
                        Add(f, 1, Hello({SniExt({"rev.example"}), AlpnExt({"h2"})}));
                      },
                      "rev.example", "h2", SniSuccess::kTcpCh, ChFailure::kNone},
                     {"direction 1 valid without a name keeps direction 0's detail",
                      [&](Flow& f) {
                        Add(f, 0, notTls);
                        Add(f, 1, Hello({AlpnExt({"http/1.1"})}));
                      },
                      "nan", "http/1.1", SniSuccess::kNone, ChFailure::kNotTlsData},
                     {"only direction 1, not TLS: no detail recorded",
                      [&](Flow& f) {
                        Add(f, 1, notTls);
                        Add(f, 1, notTls);
                      },
                      "nan", "nan", SniSuccess::kNone, ChFailure::kNone},
                     {"nothing in direction 1: direction 0's detail stands",
                      [](Flow& f) {
                        Add(f, 0);
                        Add(f, 0);
                      },
                      "nan", "nan", SniSuccess::kNone, ChFailure::kNotTlsZeroBytes},
                     {"empty host name is a name",
                      [](Flow& f) {
                        Add(f, 0, Hello({SniExt({""}), AlpnExt({"h2"})}));
                      },
                      "", "h2", SniSuccess::kTcpCh, ChFailure::kNone},
                     {"a host named na stays unexamined-looking", [](Flow& f) { Add(f, 0, Hello({SniExt({"na"})})); },
                      "na", "nan", SniSuccess::kTcpCh, ChFailure::kNone},
                     {"the 21st packet of a direction is never examined",
                      [](Flow& f) {
                        // Twenty empty direction-0 packets fill that direction's window, so the
                        // hello arrives 21st and is ignored. Because every examined packet was
                        // empty, the recorded detail is kNotTlsZeroBytes.
                        for (int i = 0; i < 20; ++i) Add(f, 0);
                        Add(f, 1);
                        Add(f, 0, Hello({SniExt({"late.example"})}));
                      },
                      "nan", "nan", SniSuccess::kNone, ChFailure::kNotTlsZeroBytes},
                     {"the 20th packet of a direction is examined",
                      [](Flow& f) {
                        // With 19 empty packets first, the hello is exactly the 20th and is still
                        // examined.
                        for (int i = 0; i < 19; ++i) Add(f, 0);
                        Add(f, 0, Hello({SniExt({"edge.example"})}));
                      },
                      "edge.example", "nan", SniSuccess::kTcpCh, ChFailure::kNone},
                     {"the limit counts the packets of one direction only",
                      [](Flow& f) {
                        // Direction 1's 25 packets use up nothing of direction 0's window, so the
                        // hello is still its first packet.
                        for (int i = 0; i < 25; ++i) Add(f, 1);
                        Add(f, 0, Hello({SniExt({"after.example"})}));
                      },
                      "after.example", "nan", SniSuccess::kTcpCh, ChFailure::kNone},
                     {"a ClientHello in two segments with the other direction between them",
                      [&](Flow& f) {
                        // Add chains sequence numbers per direction, so the second half starts at
                        // 1000 plus the first half's length. Reassembly then joins the halves even
                        // with direction 1 packets between them.
                        const Bytes hello = Hello({SniExt({"halves.example"}), AlpnExt({"h2"})});
                        const auto mid = hello.begin() + static_cast<std::ptrdiff_t>(hello.size() / 2);
                        Add(f, 0, Bytes(hello.begin(), mid));
                        Add(f, 1, notTls);
                        Add(f, 1);
                        Add(f, 0, Bytes(mid, hello.end()));
                      },
                      "halves.example", "h2", SniSuccess::kTcpCh, ChFailure::kNone},
                 });
}

constexpr std::uint8_t kUDP = 17;

// With cut set, offset 0 keeps the first cut bytes of the ClientHello, and a nonzero offset keeps
// everything from offset to the end. For n = 301, the first Initial holds bytes 0 to 149 and the
// second holds bytes 150 to 300, so an odd length loses no byte.
Bytes QuicInitial(const std::vector<std::string>& names, const std::vector<std::string>& alpn, std::uint64_t offset = 0,
                  std::size_t cut = 0) {
  Bytes ch = quictest::ClientHello(names, alpn);
  if (cut) ch = offset ? Bytes(ch.begin() + offset, ch.end()) : Bytes(ch.begin(), ch.begin() + cut);
  quictest::InitialSpec spec;
  spec.frames = quictest::CryptoFrame(offset, ch);
  spec.padTo = 1162;
  return quictest::BuildInitial(spec);
}

TEST(GetSetSNI, QuicOutcomes) {
  // The first byte 0x43 has its top bit clear, which marks a QUIC short header. Such packets carry
  // no version or ClientHello to read.
  const Bytes shortHeader = testsupport::FromHex("43 0102030405060708 aabbccddeeff");
  // 0xf0 gives type bits 3. Under version 1 that means Retry, as the LongHeaderTypeBits test
  // shows.
  const Bytes retry =
      testsupport::FromHex("f0 00000001 04 a1a2a3a4 04 b1b2b3b4 7a7a7a7a 00112233445566778899aabbccddeeff");
  // A long header carrying the version 2 number. A run reading version 1 only cannot open it.
  const Bytes v2 = testsupport::FromHex("d0 6b3343cf 04 a1a2a3a4 00 00 0000000000000000");
  RunCases(kUDP, {
                     {"one Initial: first name and first protocol",
                      [](Flow& f) {
                        Add(f, 0, QuicInitial({"q.example", "r.example"}, {"h3", "h3-29"}));
                      },
                      "q.example", "h3", SniSuccess::kQuicInitialCh, ChFailure::kNone},
                     {"ClientHello over two Initials",
                      [](Flow& f) {
                        const std::size_t n = quictest::ClientHello({"split.example"}, {"h3"}).size();
                        // The second Initial starts its CRYPTO frame at offset n/2, so the
                        // extractor must place the pieces by offset. That gives kQuicInitialMulti
                        // rather than kQuicInitialCh.
                        Add(f, 0, QuicInitial({"split.example"}, {"h3"}, 0, n / 2));
                        Add(f, 0, QuicInitial({"split.example"}, {"h3"}, n / 2, n / 2));
                      },
                      "split.example", "h3", SniSuccess::kQuicInitialMulti, ChFailure::kNone},
                     {"a server Retry is seen in the other direction",
                      [&](Flow& f) {
                        Add(f, 0, QuicInitial({"q.example"}, {"h3"}));
                        Add(f, 1, retry);
                      },
                      "q.example", "h3", SniSuccess::kQuicRetry, ChFailure::kNone},
                     {"classification looks past the 20 packets given to the extractor",
                      [&](Flow& f) {
                        // Here the Retry is the 27th direction-0 packet, yet kQuicRetry is still
                        // recorded.
                        Add(f, 0, QuicInitial({"q.example"}, {}));
                        for (int i = 0; i < 25; ++i) Add(f, 0, shortHeader);
                        Add(f, 0, retry);
                      },
                      "q.example", "nan", SniSuccess::kQuicRetry, ChFailure::kNone},
                     {"short headers only, in direction 0",
                      [&](Flow& f) {
                        Add(f, 0, shortHeader);
                        Add(f, 1, shortHeader);
                      },
                      "nan", "nan", SniSuccess::kNone, ChFailure::kShortHeaderNoCtx},
                     {"short headers only, all in direction 1: direction 0's empty list is recorded",
                      [&](Flow& f) {
                        // Direction 0 has no packets, so its extraction sees an empty list and
                        // reports kTruncated. Direction 1's short headers add no detail.
                        Add(f, 1, shortHeader);
                        Add(f, 1, shortHeader);
                      },
                      "nan", "nan", SniSuccess::kNone, ChFailure::kTruncated},
                     {"direction 1 holds the Initial",
                      [&](Flow& f) {
                        Add(f, 0, shortHeader);
                        Add(f, 1, QuicInitial({"rev.example"}, {"h3"}));
                      },
                      "rev.example", "h3", SniSuccess::kQuicInitialCh, ChFailure::kNone},
                     {"direction 1 valid without a name keeps direction 0's detail",
                      [&](Flow& f) {
                        // Direction 0 fails with kQuicV2. Direction 1 then parses but has no name,
                        // so that detail stays while ALPN comes from direction 1.
                        Add(f, 0, v2);
                        Add(f, 1, QuicInitial({}, {"h3"}));
                      },
                      "nan", "h3", SniSuccess::kNone, ChFailure::kQuicV2},
                 });
}

TEST(GetSetSNI, OtherProtocolsGetNoName) {
  // Protocol 1 is ICMP, neither TCP nor UDP, so the TLS bytes in its packet are never read.
  Flow f = NewFlow(1);
  Add(f, 0, Hello({SniExt({"icmp.example"})}));
  f.Get_Set_SNI(commons::QuicVersions::kVersion1, testsupport::Settled());
  EXPECT_EQ(f.SNI, "nan");
  EXPECT_EQ(f.ALPN, "nan");
}

}  // namespace
}  // namespace commons
