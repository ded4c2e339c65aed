/*
 * Checks how TLS_sni_extractor rebuilds a client's byte stream from TCP segments and reads a
 * ClientHello from it, using captures built by hand from sequence numbers and payloads. Each table
 * case supplies its segments through a function that runs only when the case runs. Extract turns
 * the segments into PacketInfo records and calls the extractor once. The test then compares
 * validity, failure detail, server names and ALPN. A last test cuts one record at every length and
 * checks that each cut is refused with kTruncated or kNotTlsData.
 */
#include <gtest/gtest.h>

#include <functional>

#include "commons/tls_parser.h"
#include "support/case_name.h"
#include "support/tls_builder.h"

namespace commons {
namespace {

using tlstest::Append;
using tlstest::Bytes;
using tlstest::ClientHello;
using tlstest::Ext;
using tlstest::Record;
using tlstest::SniExt;

using Strings = std::vector<std::string>;

// One captured TCP segment: the sequence number of its first payload byte and the payload itself,
// which may be empty for a bare SYN or ACK.
struct Seg {
  std::uint32_t seq;
  Bytes payload;
};

// Gives each part the sequence number just past the previous part, starting at seq, so the parts
// join without gaps. For example, parts of 45 and 60 bytes from 77 land at 77 and 122. The
// addition is on uint32_t, so it wraps modulo 2^32.
std::vector<Seg> Contiguous(std::uint32_t seq, const std::vector<Bytes>& parts) {
  std::vector<Seg> out;
  for (const Bytes& p : parts) {
    out.push_back({seq, p});
    seq += static_cast<std::uint32_t>(p.size());
  }
  return out;
}

TLS_CH_Parsed Extract(const std::vector<Seg>& segs) {
  // recs is sized before any pointer is taken, so the addresses pushed into refs stay valid
  // because the vector never reallocates. recs lives until the extractor returns.
  std::vector<PacketInfo> recs(segs.size());
  PacketRefs refs;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    recs[i].TCP_SEQ = segs[i].seq;
    // An empty payload leaves Transport_payload unset, which is how the packets of the TCP
    // handshake are represented.
    if (!segs[i].payload.empty()) recs[i].Transport_payload = Payload::Copy(segs[i].payload);
    refs.push_back(&recs[i]);
  }
  return TLS_sni_extractor(refs);
}

// Half-open range [from, to) of b, for example Slice(m, 0, 40) is the first 40 bytes.
Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Every valid case expects ALPN {"h2", "http/1.1"} because this message always carries that ALPN
// extension next to the server_name.
Bytes ChMsg(const std::string& host) {
  ClientHello ch;
  ch.extensions = {SniExt({host}), tlstest::AlpnExt({"h2", "http/1.1"})};
  return ch.Build();
}
Bytes BrokenChMsg() {
  ClientHello ch;
  ch.extensions = {Ext(0, {})};  // server_name without data: the parser rejects it
  return ch.Build();
}
// The ClientHello builder with handshake type 2, which the extractor must not take as a
// ClientHello.
Bytes ServerHelloMsg() {
  ClientHello sh;
  sh.handshakeType = 2;
  return sh.Build();
}

// One extractor scenario. detail is the expected FailureDetail, kNone for successes and for some
// failures. snis is empty whenever valid is false.
struct ExtractCase {
  const char* intent;
  std::function<std::vector<Seg>()> segs;
  ChFailure detail;  // kNone with valid == true for a success
  bool valid;
  Strings snis;
};

class ExtractTable : public ::testing::TestWithParam<ExtractCase> {};
// A failing case is shown by its description.
void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.intent; }

TEST_P(ExtractTable, Extracts) {
  const ExtractCase& c = GetParam();
  // c.segs() builds the capture only now, so each case gets fresh bytes.
  TLS_CH_Parsed r = Extract(c.segs());
  EXPECT_EQ(r.Valid, c.valid);
  EXPECT_EQ(r.FailureDetail, c.detail);
  EXPECT_EQ(r.SNIs, c.snis);
  // ALPN is checked separately: a valid result must carry ChMsg's list, and a failed one must
  // carry no protocols at all.
  if (c.valid) {
    EXPECT_EQ(r.ALPN, (Strings{"h2", "http/1.1"}));
  } else {
    EXPECT_TRUE(r.ALPN.empty());
  }
}

// Each case is named after its intent through testsupport::CaseName, so a failure reports the
// scenario rather than an index.
INSTANTIATE_TEST_SUITE_P(
    TcpCases, ExtractTable,
    ::testing::Values(
        ExtractCase{"one record in the first packet, after a bare SYN",
                    [] {
                      // The SYN at 999 has no payload, so the record at 1000 is the first data.
                      // The empty packet must not open a gap.
                      return std::vector<Seg>{{999, {}}, {1000, Record(ChMsg("a.test"))}};
                    },
                    ChFailure::kNone,
                    true,
                    {"a.test"}},
        ExtractCase{"ClientHello split over two records in two packets",
                    [] {
                      Bytes m = ChMsg("split.test");
                      // The message is split into two records of 40 bytes and the rest. The
                      // extractor has to join their bodies before it can parse the ClientHello.
                      return Contiguous(77, {Record(Slice(m, 0, 40)), Record(Slice(m, 40, m.size()))});
                    },
                    ChFailure::kNone,
                    true,
                    {"split.test"}},
        ExtractCase{"one record over three packets, out of order, with a retransmission",
                    [] {
                      Bytes rec = Record(ChMsg("order.test"));
                      // The parts start at 5, 35 and 95. They are handed over as s[2], s[0], s[1],
                      // then s[0] again, so ordering by sequence number and accepting an identical
                      // retransmission are both exercised.
                      auto s = Contiguous(5, {Slice(rec, 0, 30), Slice(rec, 30, 90), Slice(rec, 90, rec.size())});
                      return std::vector<Seg>{s[2], s[0], s[1], s[0]};
                    },
                    ChFailure::kNone,
                    true,
                    {"order.test"}},
        ExtractCase{"middle packet of three not captured",
                    [] {
                      Bytes rec = Record(ChMsg("gap.test"));
                      auto s = Contiguous(5, {Slice(rec, 0, 30), Slice(rec, 30, 90), Slice(rec, 90, rec.size())});
                      // Leaving out s[1] drops positions 35 to 94 inside the record, which is
                      // reported as kGapInClientHello.
                      return std::vector<Seg>{s[0], s[2]};
                    },
                    ChFailure::kGapInClientHello,
                    false,
                    {}},
        ExtractCase{"record declares 512 bytes, 300 follow; a gap seen earlier too",
                    [] {
                      Bytes first = {0x16, 0x03, 0x01};  // a record header cut by a hole
                      Bytes rec = Record(Bytes(300, 0x01), 0x0303, 0x16, 512);
                      // The second segment starts at 113, leaving positions 103 to 112 uncaptured
                      // after the cut header. The complete record that follows declares 512 bytes
                      // but holds only 300, and that shortfall is what gets reported, as
                      // kTruncated, rather than the earlier gap.
                      return std::vector<Seg>{{100, first}, {100 + 3 + 10, rec}};
                    },
                    ChFailure::kTruncated,
                    false,
                    {}},
        ExtractCase{"complete ClientHello record followed by a truncated record",
                    [] {
                      Bytes b = Record(ChMsg("first.test"));
                      // The second record declares 400 bytes but carries only 10. The first record
                      // already holds a full ClientHello, so the result is valid with no failure
                      // detail.
                      Append(b, Record(Bytes(10, 0), 0x0303, 0x16, 400));
                      return std::vector<Seg>{{1, b}};
                    },
                    ChFailure::kNone,
                    true,
                    {"first.test"}},
        ExtractCase{"rejected ClientHello alone",
                    [] {
                      // A message the parser rejects is still reported with kGapInClientHello, the
                      // same detail as a missing byte.
                      return std::vector<Seg>{{1, Record(BrokenChMsg())}};
                    },
                    ChFailure::kGapInClientHello,
                    false,
                    {}},
        ExtractCase{"rejected ClientHello, then an accepted one in the same handshake bytes",
                    [] {
                      Bytes body = BrokenChMsg();
                      Append(body, ChMsg("second.test"));
                      // Both messages sit in one record. After the first is rejected, the scan
                      // goes on to the second, and only its name is reported.
                      return std::vector<Seg>{{1, Record(body)}};
                    },
                    ChFailure::kNone,
                    true,
                    {"second.test"}},
        ExtractCase{"TCP handshake packets only",
                    [] {
                      // Only empty payloads, including a repeated sequence number, give
                      // kNotTlsZeroBytes rather than kNotTlsData.
                      return std::vector<Seg>{{1, {}}, {2, {}}, {2, {}}};
                    },
                    ChFailure::kNotTlsZeroBytes,
                    false,
                    {}},
        ExtractCase{"empty list", [] { return std::vector<Seg>{}; }, ChFailure::kNone, false, {}},
        ExtractCase{"plain-text request",
                    [] {
                      return std::vector<Seg>{{1, testsupport::ToBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")}};
                    },
                    ChFailure::kNotTlsData,
                    false,
                    {}},
        ExtractCase{"handshake byte followed by SSL 3.0",
                    [] {
                      // The record version 0x0300 is not accepted as TLS, so the first byte 0x16
                      // alone does not make the data TLS.
                      return std::vector<Seg>{{1, Record(ChMsg("ssl3.test"), 0x0300)}};
                    },
                    ChFailure::kNotTlsData,
                    false,
                    {}},
        ExtractCase{"0x16 whose header positions include a hole, nothing else",
                    [] {
                      // A 0x16 byte sits at position 11, and positions 13 and 14 of its would-be
                      // header were never captured. The result is a gap, not kNotTlsData.
                      return std::vector<Seg>{{10, {0x41, 0x16, 0x03}}, {15, {0x41, 0x41, 0x41}}};
                    },
                    ChFailure::kGapInClientHello,
                    false,
                    {}},
        ExtractCase{"one handshake record of length 0",
                    [] {
                      return std::vector<Seg>{{1, Record({})}};
                    },
                    ChFailure::kTruncated,
                    false,
                    {}},
        ExtractCase{"handshake record holding only a ServerHello",
                    [] {
                      return std::vector<Seg>{{1, Record(ServerHelloMsg())}};
                    },
                    ChFailure::kTruncated,
                    false,
                    {}},
        ExtractCase{"overlapping payloads that disagree",
                    [] {
                      // The byte at sequence 3 overlaps the record's third byte with a different
                      // value, which is reported as kRetransmitMismatch.
                      return std::vector<Seg>{{1, Record(ChMsg("x.test"))}, {3, {0xEE}}};
                    },
                    ChFailure::kRetransmitMismatch,
                    false,
                    {}},
        ExtractCase{"payload bytes over more than 1048576 positions",
                    [] {
                      // The second segment lies 1048576 positions past the first, so the payload
                      // spans more than the extractor accepts. This is reported with the same
                      // detail as conflicting bytes.
                      return std::vector<Seg>{{1, Record(ChMsg("x.test"))}, {1 + 1048576, {0x00}}};
                    },
                    ChFailure::kRetransmitMismatch,
                    false,
                    {}},
        ExtractCase{"payload running over the top of the sequence space",
                    [] {
                      // Starting 16 positions below 2^32, the record runs past the top of the
                      // sequence space. That is also reported as kRetransmitMismatch.
                      return std::vector<Seg>{{0xFFFFFFF0u, Record(ChMsg("wrap.test"))}};
                    },
                    ChFailure::kRetransmitMismatch,
                    false,
                    {}},
        ExtractCase{"capture starts mid-record: resynchronises on the next header",
                    [] {
                      // The leading bytes are not a usable ClientHello record. The extractor must
                      // skip them and find the full record appended after them.
                      Bytes b = {0x03, 0x16, 0x03, 0x00, 0x17, 0x03, 0x03, 0x00, 0x02, 0xAA, 0xBB};
                      Append(b, Record(ChMsg("resync.test")));
                      return std::vector<Seg>{{1, b}};
                    },
                    ChFailure::kNone,
                    true,
                    {"resync.test"}},
        ExtractCase{"ChangeCipherSpec and a record with a hole before the ClientHello",
                    [] {
                      Bytes ccs = Record({0x01}, 0x0303, 0x14);
                      Bytes rec = Record(ChMsg("late.test"));
                      // The ChangeCipherSpec record is 6 bytes at 1 to 6, and the next segment
                      // starts at 11, so positions 7 to 10 are missing. The ClientHello after the
                      // hole is still found.
                      return std::vector<Seg>{{1, ccs}, {1 + 6 + 4, rec}};
                    },
                    ChFailure::kNone,
                    true,
                    {"late.test"}},
        ExtractCase{"two messages in one record: ServerHello-like, then ClientHello",
                    [] {
                      Bytes body = ServerHelloMsg();
                      // The scan skips a handshake message that is not a ClientHello inside the
                      // same record and parses the next one.
                      Append(body, ChMsg("two.test"));
                      return std::vector<Seg>{{1, Record(body)}};
                    },
                    ChFailure::kNone,
                    true,
                    {"two.test"}},
        ExtractCase{"ClientHello body with a hole inside one record: gap, scan goes on",
                    [] {
                      Bytes rec = Record(ChMsg("hole.test"));
                      Bytes next = Record(ChMsg("after.test"));
                      // drop 4 bytes inside the first record's body; the record length still fits
                      Bytes head = Slice(rec, 0, 50);
                      Bytes tail = Slice(rec, 54, rec.size());
                      Append(tail, next);
                      // The tail starts at sequence 55, which is offset 54 of rec. So offsets 50
                      // to 53 of the first record's body are missing. That record counts as a gap,
                      // but the second record still yields "after.test" with no failure detail.
                      return std::vector<Seg>{{1, head}, {55, tail}};
                    },
                    ChFailure::kNone,
                    true,
                    {"after.test"}},
        ExtractCase{"handshake message header declares more than the joined records hold",
                    [] {
                      Bytes m = ChMsg("short.test");
                      // The record holds only the first 60 bytes of the message, while the
                      // handshake header still declares the full length, so the result is
                      // kTruncated.
                      return std::vector<Seg>{{1, Record(Slice(m, 0, 60))}};
                    },
                    ChFailure::kTruncated,
                    false,
                    {}}),
    [](const ::testing::TestParamInfo<ExtractCase>& info) { return testsupport::CaseName(info.param.intent); });

// A ClientHello cut at every possible point never yields a name and always explains why.
TEST(TlsSniExtractor, EveryCutIsExplained) {
  const Bytes rec = Record(ChMsg("cut.test"));
  // n runs from 1 to rec.size() - 1, so every proper, non-empty prefix is tried. A 1-byte prefix
  // is too short to be recognised as TLS, which is why kNotTlsData is also allowed.
  for (std::size_t n = 1; n < rec.size(); ++n) {
    TLS_CH_Parsed r = Extract({{1, Slice(rec, 0, n)}});
    EXPECT_FALSE(r.Valid);
    EXPECT_TRUE(r.FailureDetail == ChFailure::kTruncated || r.FailureDetail == ChFailure::kNotTlsData)
        << n << " " << r.FailureDetail;
  }
}

}  // namespace
}  // namespace commons
