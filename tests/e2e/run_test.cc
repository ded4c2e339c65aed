// End-to-end runs of the flowsift executable over small captures built here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture_helpers.h"
#include "core/version.h"
#include "support/dns_builder.h"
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

// A small scene of named TLS flows, a DNS answer, a flow cut in two by a long silence and a
// frame without IP, starting `start` seconds after the epoch; `strays` adds TCP packets far
// in the future.
testsupport::PcapWriter Scene(std::uint32_t start, bool strays = false) {
  testsupport::PcapWriter w;
  const auto hello = [&](std::uint16_t port, std::uint32_t t, const std::string& name) {
    tlstest::ClientHello ch;
    ch.extensions = {tlstest::SniExt({name}), tlstest::AlpnExt({"h2"})};
    w.Add(t, 0,
          testsupport::EthTcp("10.0.0.1", "10.0.0.2", port, 443, 1000, testsupport::kPsh | testsupport::kAck,
                              tlstest::Record(ch.Build())));
    w.Add(t, 10, testsupport::EthTcp("10.0.0.2", "10.0.0.1", 443, port, 5000, testsupport::kAck));
    w.Add(t + 1, 20, testsupport::EthTcp("10.0.0.1", "10.0.0.2", port, 443, 2000, testsupport::kAck));
  };
  hello(40000, start, "a.example");
  w.Add(start + 2, 0,
        testsupport::EthUdp("10.0.0.1", "10.0.0.53", 5353, 53,
                            testsupport::DnsMessage().Id(7).Query().Question("b.example").Build()));
  w.Add(start + 2, 500,
        testsupport::EthUdp(
            "10.0.0.53", "10.0.0.1", 53, 5353,
            testsupport::DnsMessage().Id(7).Response().Question("b.example").A("b.example", "10.0.0.3").Build()));
  hello(40001, start + 3, "b.example");
  w.Add(start + 4, 0, testsupport::Bytes(30, 0));  // not IP
  hello(40000, start + 1000, "a.example");         // the five-tuple again, long after: a new flow
  if (strays) {
    for (std::uint32_t i = 0; i < 2; ++i) {
      w.Add(4000000000u + i, 0, testsupport::EthTcp("10.0.0.1", "10.0.0.2", 40002, 443, 1, testsupport::kAck));
    }
  }
  return w;
}

// The rows of a CSV file without the columns `drop` (0-based); quoting does not occur here.
std::vector<std::vector<std::string>> Rows(const std::string& text, std::set<std::size_t> drop) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> row;
    std::size_t col = 0, at = 0;
    for (;; ++col) {
      const std::size_t comma = line.find(',', at);
      if (!drop.count(col)) row.push_back(line.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    rows.push_back(row);
  }
  return rows;
}

// The diagnostics document without its three times.
std::string WithoutTimes(const std::string& doc) {
  return std::regex_replace(doc, std::regex(R"(\n  "(session_start|session_end|generated)_utc": "[^"]*",)"), "");
}

// Packets captured before 2020 are left out unless the floor is lowered; with a lower floor,
// an old capture gives the same flows, names, reasons and rows as the same capture moved past
// 2020, time columns aside.
TEST(EndToEnd, TimestampFloorReadsAnOldCaptureLikeARecentOne) {
  constexpr std::uint32_t k2012 = 1325376000, k2022 = 1640995200;
  Paths old_run, recent_run;
  Scene(k2012).WriteFile(old_run.pcap);
  Scene(k2022).WriteFile(recent_run.pcap);
  // The 2022 capture's floor, moved back by as much as the capture was.
  const std::string floor = std::to_string(1577836800 - (k2022 - k2012));
  auto args = old_run.Args(old_run.pcap);
  args.insert(args.begin(), {"--timestamp-floor", floor});
  auto r = RunFlowsift(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = RunFlowsift(recent_run.Args(recent_run.pcap));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::string flows = ReadFile(recent_run.flows);
  EXPECT_NE(flows.find(",a.example,h2,,,,clienthello,0\n"), std::string::npos) << flows;
  EXPECT_NE(flows.find(",b.example,h2,,,,clienthello,0\n"), std::string::npos) << flows;
  EXPECT_EQ(Rows(ReadFile(old_run.flows), {2, 3}), Rows(flows, {2, 3}));
  EXPECT_EQ(Rows(ReadFile(old_run.packets), {2}), Rows(ReadFile(recent_run.packets), {2}));
  EXPECT_EQ(Rows(ReadFile(old_run.dns), {2}), Rows(ReadFile(recent_run.dns), {2}));
  EXPECT_EQ(ReadFile(recent_run.dns).find("10.0.0.3,b.example,"), 28u);
  EXPECT_EQ(WithoutTimes(ReadFile(old_run.diag)), WithoutTimes(ReadFile(recent_run.diag)));
  EXPECT_NE(ReadFile(old_run.diag).find("\"session_start_utc\": \"2012-01-01T00:00:00Z\""), std::string::npos);
}

// Packets left out for their capture time are counted in one line at the end; the status is 0.
// Frames without a five-tuple are no part of either count. The line names the option that moves
// the bound the packets missed: the two strays lie in 2096, after the ceiling.
TEST(EndToEnd, PacketsLeftOutForTheirTimeAreTold) {
  constexpr std::uint32_t k2012 = 1325376000;
  Paths p;
  Scene(k2012, /*strays=*/true).WriteFile(p.pcap);
  const std::string ceiling = R"( or after \d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)";
  const std::string floor_tail = "; --timestamp-floor moves the first bound";
  const std::string ceiling_tail = "; --timestamp-ceiling moves the second bound";
  const std::string both_tail = "; --timestamp-floor moves the first bound, --timestamp-ceiling the second";
  struct Case {
    std::vector<std::string> options;
    std::string line;  // a regular expression
    std::string flows_kept;
  } cases[] = {
      {{},
       "left out 13 of 13 packets with a TCP or UDP five-tuple: captured at or before 2020-01-01T00:00:00Z" + ceiling +
           both_tail,
       ""},
      {{"--timestamp-floor=2012-01-01T00:00:00.5Z"},
       R"(left out 4 of 13 packets with a TCP or UDP five-tuple: captured at or before 2012-01-01T00:00:00\.5Z)" +
           ceiling + both_tail,
       "b.example"},
      {{"-timestamp-floor", "2011-12-31"},
       "left out 2 of 13 packets with a TCP or UDP five-tuple: captured at or before 2011-12-31T00:00:00Z" + ceiling +
           ceiling_tail,
       "a.example"},
      // A ceiling given moves the second bound; the late flow of a.example and the strays miss it.
      {{"-timestamp-floor", "2011-12-31", "--timestamp-ceiling=2012-01-01T00:16:39.5Z"},
       R"(left out 5 of 13 packets with a TCP or UDP five-tuple: captured at or before 2011-12-31T00:00:00Z or after )"
       R"(2012-01-01T00:16:39\.5Z)" +
           ceiling_tail,
       "b.example"},
      {{"--timestamp-ceiling", "2100-01-01"},
       "left out 11 of 13 packets with a TCP or UDP five-tuple: captured at or before 2020-01-01T00:00:00Z or after "
       "2100-01-01T00:00:00Z" +
           floor_tail,
       ""},
      {{"--timestamp-ceiling", "2100-01-01", "--timestamp-floor=2011-12-31"}, "", "a.example"},
  };
  for (const auto& c : cases) {
    auto args = p.Args(p.pcap);
    args.insert(args.begin(), c.options.begin(), c.options.end());
    auto r = RunFlowsift(args);
    EXPECT_EQ(r.status, 0);
    if (c.line.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      ExpectLogLine(r.err, c.line);
    }
    EXPECT_NE(ReadFile(p.flows).find(c.flows_kept), std::string::npos) << ReadFile(p.flows);
  }
}

// Records of link types flowsift does not decode are told at the end, one line per link type
// in the order of their numbers, after the line on packets left out for their time; they still
// count among the packets without a five-tuple, and the status is 0. pcapng gives each
// interface's packets their own link type.
TEST(EndToEnd, RecordsOfLinkTypesNotDecodedAreTold) {
  Paths p;
  const testsupport::Bytes frame = testsupport::EthUdp("192.0.2.1", "192.0.2.2", 1000, 53);
  testsupport::Bytes ppi = {0, 0, 8, 0, 105, 0, 0, 0};  // PPI around 802.11
  ppi.insert(ppi.end(), frame.begin(), frame.end());
  capturetest::PcapngWriter w;
  w.Section().Interface(1).Interface(105).Interface(4242).Interface(192);
  for (std::uint32_t ifid : {0u, 1u, 2u, 1u, 3u, 1u, 0u})
    w.Enhanced(ifid, 1'700'000'000'000'000ull, ifid == 3 ? ppi : frame);
  testsupport::TempDir dir;
  const std::string in = dir.File("in.pcapng");
  {
    std::FILE* f = std::fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(w.bytes().data(), 1, w.bytes().size(), f);
    std::fclose(f);
  }
  auto r = RunFlowsift(p.Args(in));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  const std::regex told(stamp +
                        "left out 3 records of link type 105 \\(IEEE802_11\\), which flowsift does not decode\n" +
                        stamp + "left out 1 record of link type 192 \\(PPI\\), which flowsift does not decode\n" +
                        stamp + "left out 1 record of link type 4242 \\(unknown\\), which flowsift does not decode\n");
  EXPECT_TRUE(std::regex_match(r.err, told)) << r.err;
  EXPECT_NE(ReadFile(p.diag).find("\"n_skipped_non_ip\": 5,"), std::string::npos) << ReadFile(p.diag);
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
