// ClientHello records of real TLS clients, captured on loopback (tests/fixtures/tls).
#include <gtest/gtest.h>

#include "commons/tls_parser.h"
#include "support/fixtures.h"

namespace commons {
namespace {

using testsupport::Bytes;
using Strings = std::vector<std::string>;

struct RealClient {
  const char* file;
  const char* host;
};

Bytes LoadRecord(const RealClient& c) { return testsupport::FixtureHex(std::string("tls/") + c.file); }

TLS_CH_Parsed Extract(const std::vector<std::pair<std::uint32_t, Bytes>>& segs) {
  std::vector<PacketInfo> recs(segs.size());
  PacketRefs refs;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    recs[i].TCP_SEQ = segs[i].first;
    recs[i].Transport_payload = Payload::Copy(segs[i].second);
    refs.push_back(&recs[i]);
  }
  return TLS_sni_extractor(refs);
}

class RealClients : public ::testing::TestWithParam<RealClient> {};
void PrintTo(const RealClient& c, std::ostream* os) { *os << c.file; }

TEST_P(RealClients, ParsedDirectlyAndThroughTheExtractor) {
  const Bytes rec = LoadRecord(GetParam());
  ASSERT_GT(rec.size(), 100u);
  EXPECT_TRUE(IsTLSClientHelloStart(rec));

  const TLS_CH_Parsed direct = tls_ch_parser(std::span<const std::uint8_t>(rec).subspan(5));
  EXPECT_TRUE(direct.Valid);
  EXPECT_EQ(direct.SNIs, Strings{GetParam().host});
  EXPECT_EQ(direct.ALPN, (Strings{"h2", "http/1.1"}));

  const TLS_CH_Parsed one = Extract({{0x7FFFFF00u, rec}});
  EXPECT_TRUE(one.Valid);
  EXPECT_EQ(one.SNIs, direct.SNIs);
  EXPECT_EQ(one.ALPN, direct.ALPN);
}

// The record split into two segments at every offset, delivered in reverse order, gives
// the same names; with the second segment missing it never does.
TEST_P(RealClients, EverySplitPoint) {
  const Bytes rec = LoadRecord(GetParam());
  const std::uint32_t isn = 0xFFFFF000u;  // close to, but not across, the top of the space
  for (std::size_t cut = 1; cut < rec.size(); ++cut) {
    Bytes a(rec.begin(), rec.begin() + cut);
    Bytes b(rec.begin() + cut, rec.end());
    TLS_CH_Parsed r = Extract({{isn + static_cast<std::uint32_t>(cut), b}, {isn, a}});
    ASSERT_TRUE(r.Valid) << "cut at " << cut;
    EXPECT_EQ(r.SNIs, Strings{GetParam().host});
    TLS_CH_Parsed half = Extract({{isn, a}});
    EXPECT_FALSE(half.Valid);
    EXPECT_EQ(half.FailureDetail, cut < 5 ? ChFailure::kNotTlsData : ChFailure::kTruncated) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, RealClients,
                         ::testing::Values(RealClient{"openssl_clienthello.hex", "openssl.client.test"},
                                           RealClient{"gnutls_clienthello.hex", "gnutls.client.test"},
                                           RealClient{"curl_clienthello.hex", "curl.client.test"}),
                         [](const ::testing::TestParamInfo<RealClient>& info) {
                           std::string f = info.param.file;
                           return f.substr(0, f.find('_'));
                         });

}  // namespace
}  // namespace commons
