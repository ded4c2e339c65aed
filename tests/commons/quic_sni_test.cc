#include <gtest/gtest.h>

#include <string>

#include "commons/quic_parser.h"
#include "commons/quic_sni_extractor.h"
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

namespace commons {
namespace {

// A client Initial of `version` with its own layout's keys and Initial type bits.
Bytes VersionInitial(std::uint32_t version, std::uint64_t offset, const Bytes& data, std::uint32_t pn = 0) {
  InitialSpec s;
  s.version = version;
  s.type = version == kQuicVersion2 ? 1 : 0;
  s.ownVersionKeys = true;
  s.frames = CryptoFrame(offset, data);
  s.padTo = 1162;
  s.packetNumber = pn;
  return BuildInitial(s);
}

// Every version read with kAll names its flow as version 1 does (one Initial, or a
// ClientHello over two); a run reading version 1 only answers "quic_v2" for each, also for
// drafts 33 and 34, whose keys are version 1's. Versions outside the set stay "quic_v2".
TEST(QuicSniExtractor, EveryReadVersion) {
  const Bytes ch = ClientHello({"v.example"}, {"h3"});
  const Bytes chBig = ClientHello({std::string(1500, 'v') + ".example"}, {"h3"});
  for (std::uint32_t version :
       {kQuicVersion2, 0xff000017u, 0xff00001cu, 0xff00001du, 0xff000020u, 0xff000021u, 0xff000022u}) {
    SCOPED_TRACE(testing::Message() << std::hex << version);
    const auto one = quictest::Packets({VersionInitial(version, 0, ch)});
    const TLS_CH_Parsed r = QUIC_SNI_extractor(quictest::Refs(one), QuicVersions::kAll);
    ASSERT_TRUE(r.Valid) << r.FailureDetail;
    EXPECT_EQ(r.SNIs, std::vector<std::string>{"v.example"});
    EXPECT_EQ(r.ALPN, std::vector<std::string>{"h3"});
    EXPECT_EQ(QUIC_SNI_extractor(quictest::Refs(one)).FailureDetail, ChFailure::kQuicV2);
    EXPECT_EQ(ClassifyQuicSuccessDetail(quictest::Refs(one), QuicVersions::kAll), SniSuccess::kQuicInitialCh);

    const auto two = quictest::Packets({VersionInitial(version, 1000, Bytes(chBig.begin() + 1000, chBig.end()), 1),
                                        VersionInitial(version, 0, Bytes(chBig.begin(), chBig.begin() + 1000))});
    const TLS_CH_Parsed r2 = QUIC_SNI_extractor(quictest::Refs(two), QuicVersions::kAll);
    ASSERT_TRUE(r2.Valid) << r2.FailureDetail;
    EXPECT_EQ(r2.SNIs, std::vector<std::string>{std::string(1500, 'v') + ".example"});
    EXPECT_EQ(ClassifyQuicSuccessDetail(quictest::Refs(two), QuicVersions::kAll), SniSuccess::kQuicInitialMulti);
    // The second part alone leaves the stream without its start.
    const auto half = quictest::Packets({VersionInitial(version, 1000, Bytes(chBig.begin() + 1000, chBig.end()))});
    EXPECT_EQ(QUIC_SNI_extractor(quictest::Refs(half), QuicVersions::kAll).FailureDetail, ChFailure::kQuicGap);
  }
  for (std::uint32_t version : {0xff000016u, 0xff000023u, 0x0a1a2a3au}) {
    const auto pkts = quictest::Packets({VersionInitial(version, 0, ch)});
    EXPECT_EQ(QUIC_SNI_extractor(quictest::Refs(pkts), QuicVersions::kAll).FailureDetail, ChFailure::kQuicV2)
        << std::hex << version;
  }
  // Drafts 23 to 32 have salts of their own: sealed with version 1's keys they do not open.
  InitialSpec wrongSalt;
  wrongSalt.version = 0xff00001d;
  wrongSalt.frames = CryptoFrame(0, ch);
  wrongSalt.padTo = 1162;
  const auto wrong = quictest::Packets({BuildInitial(wrongSalt)});
  EXPECT_EQ(QUIC_SNI_extractor(quictest::Refs(wrong), QuicVersions::kAll).FailureDetail, ChFailure::kTruncated);
}

// A version 2 Retry has the type bits a version 1 Initial has (0b00); its Handshake those of
// a version 1 Retry (0b11). Read with version 2's layout, each is what it is; read as
// version 1 (the default), the Handshake counts as a Retry, as it always has.
TEST(QuicSniExtractor, Version2RetryAndHandshakeTypeBits) {
  const Bytes ch = ClientHello({"a.example"}, {});
  Bytes retry = FromHex("c06b3343cf08010203040506070800");  // type bits 0b00
  retry.resize(60, 0x77);
  Bytes handshake = FromHex("f06b3343cf080102030405060708000000");  // type bits 0b11
  handshake.resize(60, 0x77);
  const Bytes initial = VersionInitial(kQuicVersion2, 0, ch);

  const auto withRetry = quictest::Packets({initial, retry});
  EXPECT_EQ(ClassifyQuicSuccessDetail(quictest::Refs(withRetry), QuicVersions::kAll), SniSuccess::kQuicRetry);
  EXPECT_EQ(ClassifyQuicSuccessDetail(quictest::Refs(withRetry)), SniSuccess::kQuicInitialCh);
  const auto withHandshake = quictest::Packets({initial, handshake});
  EXPECT_EQ(ClassifyQuicSuccessDetail(quictest::Refs(withHandshake), QuicVersions::kAll), SniSuccess::kQuicInitialCh);
  EXPECT_EQ(ClassifyQuicSuccessDetail(quictest::Refs(withHandshake)), SniSuccess::kQuicRetry);
  // A version 2 packet with version 1's Initial type bits is its Retry, never an Initial.
  InitialSpec asV1Type;
  asV1Type.version = kQuicVersion2;
  asV1Type.ownVersionKeys = true;
  asV1Type.frames = CryptoFrame(0, ch);
  asV1Type.padTo = 1162;
  EXPECT_FALSE(quic_long_header_parser(BuildInitial(asV1Type), QuicVersions::kAll).valid);
}

}  // namespace
}  // namespace commons
