// The JA3 and JA4 columns of --tls-fingerprints in whole runs: filled from a flow's own
// ClientHello over TCP or in QUIC Initials, named or not, empty for a carried name and for a
// flow without TLS; after the --flow-stats columns; the same on the clean-up's helper threads.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "commons/quic_fixture.h"
#include "commons/tls_fingerprints.h"
#include "core/driver.h"
#include "support/fixtures.h"
#include "support/tls_builder.h"

namespace {

using testsupport::Bytes;
using testsupport::EthTcp;
using testsupport::EthUdp;

constexpr const char* kFixedHeader =
    "FlowId,FiveTuple,StartTime,EndTime,SNI,ALPN,DNSName,DNSDelta,DNSCandidates,SNIReason,ImplausibleTsSkipped";
constexpr std::uint32_t kT0 = 1700000000;

std::vector<std::string> FlowRows(const testsupport::TempDir& dir, core::RunSettings settings, const std::string& tag) {
  settings.min_flow_packets = 1;
  EXPECT_EQ(core::Drive(dir.File("in.pcap"), dir.File(tag + "f.csv"), dir.File(tag + "p.csv"), dir.File(tag + "d.csv"),
                        dir.File(tag + "j.json"), settings),
            0);
  return testsupport::Lines(testsupport::ReadFile(dir.File(tag + "f.csv")));
}

std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::size_t at = 0;
  for (std::size_t comma; (comma = row.find(',', at)) != std::string::npos; at = comma + 1) {
    cells.push_back(row.substr(at, comma - at));
  }
  cells.push_back(row.substr(at));
  return cells;
}

// The MD5 of a JA3 text, worked out here from the text itself.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return out;
}

// A TCP connection from 10.0.0.1:`port` to 10.0.0.2:443 whose client sends `payload` (one
// record) after the handshake, at second `second`.
void AddTcpFlow(testsupport::PcapWriter& w, std::uint32_t second, std::uint16_t port, const Bytes& payload,
                std::uint16_t server_port = 443) {
  using testsupport::kAck, testsupport::kPsh, testsupport::kSyn;
  w.Add(kT0 + second, 0, EthTcp("10.0.0.1", "10.0.0.2", port, server_port, 999, kSyn));
  w.Add(kT0 + second, 1, EthTcp("10.0.0.2", "10.0.0.1", server_port, port, 5000, kSyn | kAck));
  w.Add(kT0 + second, 2, EthTcp("10.0.0.1", "10.0.0.2", port, server_port, 1000, kAck | kPsh, payload));
}

// Key cells of each flow row by FlowId: "SNI SNIReason cells after the fixed ones".
std::map<std::string, std::string> ByFlow(const std::vector<std::string>& rows) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> c = Cells(rows[i]);
    std::string rest;
    for (std::size_t k = 11; k < c.size(); ++k) rest += (k > 11 ? "," : "") + c[k];
    out[c[0]] = c[4] + " " + c[9] + " " + rest;
  }
  return out;
}

TEST(TlsFingerprintsRun, OwnClientHellosOnlyAfterTheOtherColumns) {
  testsupport::TempDir dir;
  testsupport::PcapWriter w;
  // 0: the JA3 example, named.
  AddTcpFlow(w, 0, 40000, tlstest::Record(tlstest::Ja3Example().Build()));
  // 1: the same offer without server_name: not named, still fingerprinted.
  tlstest::ClientHello unnamed = tlstest::Ja3Example();
  unnamed.extensions.erase(unnamed.extensions.begin());
  AddTcpFlow(w, 1, 40001, tlstest::Record(unnamed.Build()));
  // 2: plain HTTP.
  AddTcpFlow(w, 2, 40002, testsupport::ToBytes("GET / HTTP/1.1\r\n\r\n"), 80);
  // 3: the RFC 9001 client Initial.
  w.Add(kT0 + 3, 0, EthUdp("10.0.0.1", "10.0.0.2", 50000, 443, quictest::Rfc9001ClientInitial()));
  // 4: flow 0's connection again after more than the idle time, without a ClientHello: its
  // name is carried, its fingerprints are not.
  w.Add(kT0 + 1000, 0,
        EthTcp("10.0.0.1", "10.0.0.2", 40000, 443, 1200, testsupport::kAck | testsupport::kPsh, Bytes(10, 'x')));
  w.WriteFile(dir.File("in.pcap"));

  const std::string ja3_named = "579ccef312d18482fc42e2b822ca2430";
  const std::string ja3_unnamed = Md5Hex(
      "771,4865-4867-4866-49195-49199-52393-52392-49196-49200-49162-49161-49171-49172-156-157-47-53,"
      "23-65281-10-11-35-16-5-34-51-43-13-45-28-21,29-23-24-25-256-257,0");
  // The QUIC flow's ClientHello is the CRYPTO frame's data (type, offset and length left out).
  const Bytes frame = quictest::Rfc9001CryptoFrame();
  const auto quic_ch =
      commons::ComputeTlsFingerprints(Bytes(frame.begin() + 4, frame.end()), commons::TlsTransport::kTcp);
  ASSERT_TRUE(quic_ch.has_value());
  std::string quic_ja4(quic_ch->JA4());
  ASSERT_EQ(quic_ja4[0], 't');
  quic_ja4[0] = 'q';
  const std::map<std::string, std::string> want = {
      {"0", "example.com clienthello " + ja3_named + ",t13d1715h2_5b57614c22b0_3d5424432f57"},
      {"1", "nan no_clienthello " + ja3_unnamed + ",t13i1714h2_5b57614c22b0_3d5424432f57"},
      {"2", "nan not_tls ,"},
      {"3", "example.com clienthello " + std::string(quic_ch->JA3()) + "," + quic_ja4},
      {"4", "example.com carry ,"},
  };

  core::RunSettings fingerprints;
  fingerprints.tls_fingerprints = true;
  const std::vector<std::string> rows = FlowRows(dir, fingerprints, "tls-");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], std::string(kFixedHeader) + ",JA3,JA4");
  EXPECT_EQ(ByFlow(rows), want);

  // After the totals' columns, which stay as they are without the fingerprints.
  core::RunSettings both = fingerprints;
  both.flow_stats = true;
  core::RunSettings stats;
  stats.flow_stats = true;
  const std::vector<std::string> with_both = FlowRows(dir, both, "both-");
  const std::vector<std::string> with_stats = FlowRows(dir, stats, "stats-");
  ASSERT_EQ(with_both.size(), rows.size());
  ASSERT_EQ(with_stats.size(), rows.size());
  EXPECT_EQ(with_both[0], with_stats[0] + ",JA3,JA4");
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> c = Cells(rows[i]);
    EXPECT_EQ(with_both[i], with_stats[i] + "," + c[c.size() - 2] + "," + c.back());
  }

  // Without the option the rows are the same less the two cells.
  const std::vector<std::string> plain = FlowRows(dir, {}, "plain-");
  ASSERT_EQ(plain.size(), rows.size());
  EXPECT_EQ(plain[0], kFixedHeader);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> c = Cells(rows[i]);
    EXPECT_EQ(plain[i] + "," + c[c.size() - 2] + "," + c.back(), rows[i]);
  }
}

// A flow closed by a split is examined at once; a long flow written early in pieces has its one
// row at its end; a clean-up with many closed flows examines them on helper threads. Each keeps
// the fingerprints of its own ClientHello.
TEST(TlsFingerprintsRun, SplitsEarlyWritesAndHelperThreads) {
  testsupport::TempDir dir;
  testsupport::PcapWriter w;
  const Bytes hello = tlstest::Record(tlstest::Ja3Example().Build());
  constexpr int kFlows = 600;
  for (int i = 0; i < kFlows; ++i) AddTcpFlow(w, 0, static_cast<std::uint16_t>(10000 + i), hello);
  // A new SYN on flow 0's five-tuple splits it; the second connection has no ClientHello.
  w.Add(kT0 + 1, 0, EthTcp("10.0.0.1", "10.0.0.2", 10000, 443, 90000, testsupport::kSyn));
  w.Add(kT0 + 1, 1, EthTcp("10.0.0.1", "10.0.0.2", 10000, 443, 90001, testsupport::kAck, Bytes(5, 'x')));
  // Flow 1 goes on past the early-write size.
  for (std::uint32_t i = 0; i < 9000; ++i) {
    w.Add(kT0 + 2, i, EthTcp("10.0.0.2", "10.0.0.1", 443, 10001, 6000 + i, testsupport::kAck, Bytes(1, 'y')));
  }
  w.WriteFile(dir.File("in.pcap"));

  core::RunSettings settings;
  settings.tls_fingerprints = true;
  settings.concurrency.examine_helpers = 3;
  const std::vector<std::string> rows = FlowRows(dir, settings, "");
  ASSERT_EQ(rows.size(), 1u + kFlows + 1);
  const std::string want = "579ccef312d18482fc42e2b822ca2430,t13d1715h2_5b57614c22b0_3d5424432f57";
  int filled = 0, empty = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> c = Cells(rows[i]);
    const std::string cells = c[c.size() - 2] + "," + c.back();
    if (cells == want) {
      ++filled;
    } else {
      EXPECT_EQ(cells, ",") << rows[i];
      EXPECT_TRUE(c[1].starts_with("10.0.0.1:10000->")) << rows[i];
      ++empty;
    }
  }
  EXPECT_EQ(filled, kFlows);
  EXPECT_EQ(empty, 1);
}

}  // namespace
