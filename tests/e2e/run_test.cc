// End-to-end runs of the flowsift executable over small captures built here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <regex>
#include <string>

#include "core/version.h"
#include "support/fixtures.h"
#include "support/tls_builder.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::RunFlowsift;
using testsupport::TempDir;

struct Paths {
  TempDir dir;
  std::string pcap = dir.File("in.pcap"), flows = dir.File("flows.csv"), packets = dir.File("packets.csv"),
              dns = dir.File("dns.csv"), diag = dir.File("diag.json");
  std::vector<std::string> Args(const std::string& input) const { return {input, flows, packets, dns, diag}; }
  bool AnyOutput() const { return FileExists(flows) || FileExists(packets) || FileExists(dns) || FileExists(diag); }
};

// One logger line: local date and time prefix, then the message.
void ExpectLogLine(const std::string& err, const std::string& message_regex) {
  std::regex re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + message_regex + "\n");
  EXPECT_TRUE(std::regex_match(err, re)) << err;
}

const std::string kZeroDoc[] = {"\"session_start_utc\": \"0001-01-01T00:00:00Z\"",
                                "\"session_end_utc\": \"0001-01-01T00:00:00Z\"",
                                "\"capture_span_from_plausible_packets_s\": 0,",
                                "\"n_pcap_records_read\": 0,",
                                "\"n_skipped_non_ip\": 0,",
                                "\"schema_version\": 3,",
                                "\"producer_version\": \"" + std::string(core::kProducerVersion) + "\",",
                                "\"flow_pathology\": []\n}"};

TEST(EndToEnd, HeaderOnlyCapture) {
  Paths p;
  testsupport::PcapWriter().WriteFile(p.pcap);
  auto r = RunFlowsift(p.Args(p.pcap));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(p.dns), "ip,canonical_name,answer_ts\n");
  EXPECT_EQ(ReadFile(p.flows), "");
  EXPECT_EQ(ReadFile(p.packets), "");
  std::string doc = ReadFile(p.diag);
  for (const std::string& want : kZeroDoc) EXPECT_NE(doc.find(want), std::string::npos) << want << "\n" << doc;
  EXPECT_EQ(doc.back(), '}');
  EXPECT_FALSE(FileExists(p.diag + ".tmp"));
}

TEST(EndToEnd, MissingCaptureFileCreatesNothing) {
  Paths p;
  auto r = RunFlowsift(p.Args(p.dir.File("nope.pcap")));
  EXPECT_EQ(r.status, 1);
  ExpectLogLine(r.err, "Failed to open PCAP file:open " + p.dir.File("nope.pcap") + ": no such file or directory");
  EXPECT_FALSE(p.AnyOutput());
}

TEST(EndToEnd, UnreadableCaptureNamesItsPath) {
  Paths p;
  auto r = RunFlowsift(p.Args(p.dir.path()));
  EXPECT_EQ(r.status, 1);
  ExpectLogLine(r.err,
                "Failed to read PCAP file:failed to read magic bytes: read " + p.dir.path() + ": is a directory");
  EXPECT_FALSE(p.AnyOutput());
}

TEST(EndToEnd, UncreatableOutputsStopAtStartUp) {
  struct Case {
    const char* which;
    const char* message;
  } cases[] = {{"dns", "Failed to open dns_obs.csv:open "},
               {"packets", "Failed to open packets.csv:open "},
               {"flows", "Failed to open flows.csv:open "}};
  for (const auto& c : cases) {
    Paths p;
    testsupport::PcapWriter().WriteFile(p.pcap);
    std::string bad = p.dir.File("missing-dir/x.csv");
    auto args = p.Args(p.pcap);
    std::string w = c.which;
    args[w == "flows" ? 1 : w == "packets" ? 2 : 3] = bad;
    auto r = RunFlowsift(args);
    EXPECT_EQ(r.status, 1) << c.which;
    ExpectLogLine(r.err,
                  std::regex_replace(std::string(c.message) + bad, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                      ": no such file or directory");
    EXPECT_FALSE(FileExists(p.diag)) << c.which;
  }
}

TEST(EndToEnd, FailedDnsCloseAndDiagnosticsWriteAreReportedAndTheRestIsWritten) {
  Paths p;
  testsupport::PcapWriter().WriteFile(p.pcap);
  auto args = p.Args(p.pcap);
  args[3] = "/dev/full";
  args[4] = p.dir.File("missing-dir/diag.json");
  auto r = RunFlowsift(args);
  EXPECT_EQ(r.status, 1);
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)");
  std::string expect_re =
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} dns_obs\.csv close: [^\n]*no space left on device\n)"
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} diagnostics write: open [^\n]*diag\.json\.tmp: no such file or directory\n)";
  EXPECT_TRUE(std::regex_match(r.err, std::regex(expect_re))) << r.err;
  EXPECT_TRUE(FileExists(p.flows));
  EXPECT_TRUE(FileExists(p.packets));
}

std::string Gzip(const testsupport::Bytes& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(EndToEnd, EmptyInputCreatesNothing) {
  Paths p;
  auto r = RunFlowsift(p.Args("-"), "");
  EXPECT_EQ(r.status, 1);
  ExpectLogLine(r.err, "Failed to read PCAP file:failed to read magic bytes: EOF");
  EXPECT_FALSE(p.AnyOutput());
}

TEST(EndToEnd, GzipCaptureOnStandardInputCountsEveryRecord) {
  Paths p;
  testsupport::PcapWriter w;
  for (int i = 0; i < 5; ++i) {
    w.Add(1700000000 + i, 0, testsupport::EthTcp("10.0.0.1", "10.0.0.2", 40000, 443, 1000 + i, testsupport::kAck));
  }
  w.Add(1700000009, 0, testsupport::Bytes(10, 0));  // not IP
  auto r = RunFlowsift(p.Args("-"), Gzip(w.bytes()));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string doc = ReadFile(p.diag);
  EXPECT_NE(doc.find("\"n_pcap_records_read\": 6,"), std::string::npos) << doc;
}

// A gzip capture padded with zeros, as a tape or block device leaves it, is a complete run.
TEST(EndToEnd, ZeroPaddedGzipCaptureIsACleanEnd) {
  Paths p;
  testsupport::PcapWriter w;
  for (int i = 0; i < 3; ++i) {
    w.Add(1700000000 + i, 0, testsupport::EthTcp("10.0.0.1", "10.0.0.2", 40000, 443, 1000 + i, testsupport::kAck));
  }
  auto r = RunFlowsift(p.Args("-"), Gzip(w.bytes()) + std::string(512, '\0'));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(ReadFile(p.diag).find("\"n_pcap_records_read\": 3,"), std::string::npos);
  const std::string packets = ReadFile(p.packets);
  EXPECT_EQ(std::count(packets.begin(), packets.end(), '\n'), 4);  // the header and the three rows
}

// One crafted ClientHello must not make the whole flows CSV undecodable: a server or protocol
// name that is not UTF-8 is written "nan", valid UTF-8 is written as it came.
TEST(EndToEnd, NamesThatAreNotUtf8AreScreened) {
  struct Case {
    std::string sni, alpn;
    std::string cells;  // the SNI and ALPN cells written
  } cases[] = {
      {"\xff\xfe.example", "h2", "nan,h2"},
      {"ok.example", "h\xc3\x28", "ok.example,nan"},
      {"b\xc3\xbc"
       "cher.example",
       "h2",
       "b\xc3\xbc"
       "cher.example,h2"},
      {"\xed\xa0\x80.example", "\xc0\xaf", "nan,nan"},  // a surrogate, an overlong "/"
  };
  Paths p;
  testsupport::PcapWriter w;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    tlstest::ClientHello ch;
    ch.extensions = {tlstest::SniExt({cases[i].sni}), tlstest::AlpnExt({cases[i].alpn})};
    const auto port = static_cast<std::uint16_t>(40000 + i);
    const auto t = static_cast<std::uint32_t>(1700000000 + i);
    w.Add(t, 0,
          testsupport::EthTcp("10.0.0.1", "10.0.0.2", port, 443, 1000, testsupport::kPsh | testsupport::kAck,
                              tlstest::Record(ch.Build())));
    w.Add(t, 1, testsupport::EthTcp("10.0.0.2", "10.0.0.1", 443, port, 5000, testsupport::kAck));
    w.Add(t, 2, testsupport::EthTcp("10.0.0.1", "10.0.0.2", port, 443, 2000, testsupport::kAck));
  }
  w.WriteFile(p.pcap);
  auto r = RunFlowsift(p.Args(p.pcap));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string flows = ReadFile(p.flows);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string row_start = std::to_string(i) + ",10.0.0.1:" + std::to_string(40000 + i) + "->";
    const std::size_t at = flows.find(row_start);
    ASSERT_NE(at, std::string::npos) << flows;
    const std::string row = flows.substr(at, flows.find('\n', at) - at);
    EXPECT_NE(row.find("," + cases[i].cells + ",,,,clienthello,"), std::string::npos) << row;
  }
}

// Without options a flow needs three packets and no duration to be kept: a flow of three
// packets all at one instant is written, flows of two packets and of one are dropped with
// their packet rows.
TEST(EndToEnd, DefaultMinimumsDropOnlyFlowsOfFewerThanThreePackets) {
  Paths p;
  testsupport::PcapWriter w;
  const std::uint32_t t = 1700000000;
  const auto tcp = [](std::uint16_t port, std::uint32_t seq) {
    return testsupport::EthTcp("10.0.0.1", "10.0.0.2", port, 443, seq, testsupport::kAck);
  };
  w.Add(t, 0, tcp(40000, 1)).Add(t, 1, tcp(40000, 2));                           // id 0: two packets
  w.Add(t, 2, tcp(40001, 1)).Add(t, 2, tcp(40001, 2)).Add(t, 2, tcp(40001, 3));  // id 1: three, no duration
  w.Add(t, 3, testsupport::EthUdp("10.0.0.1", "10.0.0.2", 5000, 443, {1}));      // id 2: one packet
  w.WriteFile(p.pcap);
  auto r = RunFlowsift(p.Args(p.pcap));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string flows = ReadFile(p.flows), packets = ReadFile(p.packets);
  EXPECT_EQ(std::count(flows.begin(), flows.end(), '\n'), 2) << flows;
  EXPECT_NE(flows.find("\n1,10.0.0.1:40001->10.0.0.2:443->"), std::string::npos) << flows;
  EXPECT_EQ(packets.substr(packets.find('\n') + 1),
            "1,54,1700000000.000002,0\n1,54,1700000000.000002,0\n1,54,1700000000.000002,0\n");
}

}  // namespace

namespace {

// The sample capture of `make run` goes through the whole pipeline without complaint; the
// names it carries show up once the flow and TLS stages are part of the build.
TEST(EndToEnd, SampleCaptureRuns) {
  Paths p;
  auto r = RunFlowsift(p.Args(testsupport::SourceDir() + "/samples/sample.pcap"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string flows = ReadFile(p.flows);
  if (!flows.empty()) {
    EXPECT_EQ(flows.rfind("FlowId,FiveTuple,StartTime,EndTime,SNI,ALPN,", 0), 0u);
    EXPECT_EQ(ReadFile(p.packets).rfind("FlowId,PacketLength,Timestamp,Direction\n", 0), 0u);
  }
  EXPECT_EQ(ReadFile(p.dns).rfind("ip,canonical_name,answer_ts\n", 0), 0u);
  EXPECT_EQ(ReadFile(p.diag).back(), '}');
}

}  // namespace
