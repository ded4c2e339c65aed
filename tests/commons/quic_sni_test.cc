#include <gtest/gtest.h>

#include <string>

#include "commons/quicParser.h"
#include "commons/quicSniExtractor.h"
#include "quic_fixture.h"

namespace commons {
namespace {

using quictest::BuildInitial;
using quictest::Bytes;
using quictest::ClientHello;
using quictest::CryptoFrame;
using quictest::FromHex;
using quictest::InitialSpec;

Bytes Initial(std::uint64_t offset, const Bytes& data, std::uint32_t pn = 0) {
  InitialSpec s;
  s.frames = CryptoFrame(offset, data);
  s.padTo = 1162;
  s.packetNumber = pn;
  return BuildInitial(s);
}

Bytes Handshake() {
  InitialSpec s;
  s.type = 2;
  s.frames = CryptoFrame(0, Bytes(60, 0x11));
  return BuildInitial(s);
}

TLS_CH_Parsed Extract(const std::vector<Bytes>& payloads) {
  const auto packets = quictest::Packets(payloads);
  return QUIC_SNI_extractor(quictest::Refs(packets));
}

SniSuccess Classify(const std::vector<Bytes>& payloads) {
  const auto packets = quictest::Packets(payloads);
  return ClassifyQuicSuccessDetail(quictest::Refs(packets));
}

TEST(QuicSniExtractor, Rfc9001ClientHello) {
  const TLS_CH_Parsed r = Extract({quictest::Rfc9001ClientInitial()});
  ASSERT_TRUE(r.Valid);
  EXPECT_EQ(r.SNIs, std::vector<std::string>{"example.com"});
  EXPECT_EQ(r.ALPN, std::vector<std::string>{"alpn"});
  EXPECT_EQ(r.FailureDetail, ChFailure::kNone);
}

TEST(QuicSniExtractor, FailureDetails) {
  const Bytes ch = ClientHello({"a.example"}, {"h3"});
  const Bytes chBig = ClientHello({std::string(1500, 'x') + ".example"}, {"h3"});
  const Bytes firstHalf(chBig.begin(), chBig.begin() + 1000);
  const Bytes secondHalf(chBig.begin() + 1000, chBig.end());
  const Bytes shortHeader = FromHex("4a0102030405060708");
  const Bytes formOnly = FromHex("8a0000000108");  // 0x80 without the fixed bit
  const Bytes versionNeg = FromHex("c0000000000801020304050607080000000100000002");
  Bytes v2 = Initial(0, ch);
  v2[1] = 0x6b, v2[2] = 0x33, v2[3] = 0x43, v2[4] = 0xcf;

  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    ChFailure detail;
  };
  const Case cases[] = {
      {"no packets", {}, ChFailure::kTruncated},
      {"only empty payloads", {Bytes{}, Bytes{}}, ChFailure::kTruncated},
      {"short headers", {shortHeader, shortHeader}, ChFailure::kShortHeaderNoCtx},
      {"form bit without fixed bit", {formOnly, Bytes{}}, ChFailure::kShortHeaderNoCtx},
      {"dns-like payload", {FromHex("12340100000100000000000003777777")}, ChFailure::kShortHeaderNoCtx},
      {"version negotiation only", {versionNeg}, ChFailure::kQuicV2},
      {"version 2 only", {v2, shortHeader}, ChFailure::kQuicV2},
      {"a v1 handshake lets the v2 packets go on", {v2, Handshake()}, ChFailure::kTruncated},
      {"v1 handshakes only", {Handshake(), Handshake()}, ChFailure::kTruncated},
      {"a lost first Initial", {Initial(1000, secondHalf)}, ChFailure::kQuicGap},
      {"only the first of two Initials", {Initial(0, firstHalf)}, ChFailure::kTruncated},
      {"stream that is no ClientHello", {Initial(0, FromHex("0200000401020304"))}, ChFailure::kTruncated},
  };
  for (const Case& c : cases) {
    const TLS_CH_Parsed r = Extract(c.payloads);
    EXPECT_FALSE(r.Valid) << c.name;
    EXPECT_TRUE(r.SNIs.empty() && r.ALPN.empty()) << c.name;
    EXPECT_EQ(r.FailureDetail, c.detail) << c.name;
  }
}

TEST(QuicSniExtractor, Successes) {
  const Bytes ch = ClientHello({"one.example", "two.example"}, {"h3", "h3-29"});
  const Bytes chBig = ClientHello({std::string(1500, 'y') + ".example"}, {});
  const Bytes shortHeader = FromHex("4a0102030405060708");

  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    std::vector<std::string> snis;
    std::vector<std::string> alpn;
  };
  const Case cases[] = {
      {"one Initial", {Initial(0, ch)}, {"one.example", "two.example"}, {"h3", "h3-29"}},
      {"short headers around it",
       {shortHeader, Initial(0, ch), shortHeader},
       {"one.example", "two.example"},
       {"h3", "h3-29"}},
      {"two Initials out of order",
       {Initial(1000, Bytes(chBig.begin() + 1000, chBig.end()), 1),
        Initial(0, Bytes(chBig.begin(), chBig.begin() + 1000))},
       {std::string(1500, 'y') + ".example"},
       {}},
      {"no server_name", {Initial(0, ClientHello({}, {"h3"}))}, {}, {"h3"}},
  };
  for (const Case& c : cases) {
    const TLS_CH_Parsed r = Extract(c.payloads);
    ASSERT_TRUE(r.Valid) << c.name << " " << r.FailureDetail;
    EXPECT_EQ(r.SNIs, c.snis) << c.name;
    EXPECT_EQ(r.ALPN, c.alpn) << c.name;
    EXPECT_EQ(r.FailureDetail, ChFailure::kNone) << c.name;
  }
}

TEST(QuicSniExtractor, SuccessClassification) {
  const Bytes ch = ClientHello({"a.example"}, {});
  Bytes retry = FromHex("f00000000108010203040506070800");  // type bits 3
  retry.resize(60, 0x77);
  Bytes retryV0 = retry;
  retryV0[1] = retryV0[2] = retryV0[3] = retryV0[4] = 0;
  const Bytes shortHeader = FromHex("4a0102030405060708");

  EXPECT_EQ(Classify({retry, Initial(0, ch, 1), Initial(0, ch, 2)}), SniSuccess::kQuicRetry);
  EXPECT_EQ(Classify({Initial(0, ch), retryV0}), SniSuccess::kQuicRetry);
  EXPECT_EQ(Classify({Initial(0, ch, 1), shortHeader, Initial(0, ch, 2)}), SniSuccess::kQuicInitialMulti);
  EXPECT_EQ(Classify({Initial(0, ch), Handshake(), shortHeader, Bytes{}}), SniSuccess::kQuicInitialCh);
  EXPECT_EQ(Classify({}), SniSuccess::kQuicInitialCh);
}

}  // namespace
}  // namespace commons

namespace commons {
namespace {

// After the server's first Initial the client sends to the DCID the server chose but keeps
// the keys of its first DCID; such an Initial counts once an Initial of that first DCID
// has opened earlier in the list.
TEST(QuicSniExtractor, InitialToServerChosenDcidKeepsFirstKeys) {
  const Bytes ch = ClientHello({std::string(1500, 'z') + ".example"}, {"h3"});
  InitialSpec first;
  first.dcid = FromHex("0102030405060708");
  first.frames = CryptoFrame(0, Bytes(ch.begin(), ch.begin() + 1000));
  first.padTo = 1162;
  InitialSpec second = first;
  second.dcid = FromHex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4");
  second.useKeyDcid = true;
  second.keyDcid = first.dcid;
  second.packetNumber = 1;
  second.frames = CryptoFrame(1000, Bytes(ch.begin() + 1000, ch.end()));
  const Bytes a = BuildInitial(first);
  const Bytes b = BuildInitial(second);

  EXPECT_FALSE(quic_long_header_parser(b).valid);  // alone it does not open
  const TLS_CH_Parsed r = Extract({a, b});
  ASSERT_TRUE(r.Valid) << r.FailureDetail;
  EXPECT_EQ(r.SNIs, std::vector<std::string>{std::string(1500, 'z') + ".example"});
  EXPECT_EQ(Classify({a, b}), SniSuccess::kQuicInitialMulti);
  // Keys are only borrowed from Initials that came before.
  EXPECT_EQ(Extract({b, a}).FailureDetail, ChFailure::kTruncated);
  EXPECT_EQ(Classify({b, a}), SniSuccess::kQuicInitialCh);
}

}  // namespace
}  // namespace commons

namespace commons {
namespace {

// A server that answers with a HelloRetryRequest makes the client send a second ClientHello
// in Initials that continue the CRYPTO stream, to the DCID the server chose but with the keys
// of the first DCID. A flow whose own-DCID Initials already give a name keeps exactly that
// result: the borrowed keys may only rescue flows that would otherwise fail.
TEST(QuicSniExtractor, BorrowedKeysNeverChangeAnOwnKeysSuccess) {
  const Bytes ch1 = ClientHello({"first.example"}, {"h3"});
  const Bytes ch2 = ClientHello({"second.example"}, {"h3"});
  InitialSpec first;
  first.dcid = FromHex("0102030405060708");
  first.frames = CryptoFrame(0, ch1);
  first.padTo = 1162;
  InitialSpec retried = first;
  retried.dcid = FromHex("a1a2a3a4a5a6a7a8");
  retried.useKeyDcid = true;
  retried.keyDcid = first.dcid;
  retried.packetNumber = 1;
  const Bytes a = BuildInitial(first);

  struct Case {
    const char* name;
    std::uint64_t offset;  // where the second ClientHello's bytes sit in the stream
  };
  for (const Case& c : {Case{"contiguous", ch1.size()}, Case{"after a lost Initial", ch1.size() + 100}}) {
    SCOPED_TRACE(c.name);
    InitialSpec s = retried;
    s.frames = CryptoFrame(c.offset, ch2);
    const Bytes b = BuildInitial(s);
    const TLS_CH_Parsed r = Extract({a, b});
    ASSERT_TRUE(r.Valid) << r.FailureDetail;
    EXPECT_EQ(r.SNIs, std::vector<std::string>{"first.example"});
    EXPECT_EQ(Classify({a, b}), SniSuccess::kQuicInitialCh);
  }
}

}  // namespace
}  // namespace commons
