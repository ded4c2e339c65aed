// The flow totals of --flow-stats in whole runs: per-direction counts and sizes, the flags text,
// the five-tuple's parts and the duration, over split flows, flows written early and packets
// cut by the snap length.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/driver.h"
#include "support/fixtures.h"

namespace {

using testsupport::Bytes;

const std::string kStatsHeader =
    "FlowId,FiveTuple,StartTime,EndTime,SNI,ALPN,DNSName,DNSDelta,DNSCandidates,SNIReason,ImplausibleTsSkipped,"
    "SrcIP,SrcPort,DstIP,DstPort,Protocol,Duration,Packets0,Packets1,IpBytes0,IpBytes1,PayloadBytes0,"
    "PayloadBytes1,TcpFlags0,TcpFlags1";

struct Outputs {
  std::vector<std::string> flows;    // rows of the flows CSV, header first
  std::vector<std::string> packets;  // rows of the packets CSV, header first
};

Outputs RunWith(const testsupport::TempDir& dir, core::RunSettings settings, const std::string& tag) {
  settings.min_flow_packets = 1;
  EXPECT_EQ(core::Drive(dir.File("in.pcap"), dir.File(tag + "f.csv"), dir.File(tag + "p.csv"), dir.File(tag + "d.csv"),
                        dir.File(tag + "j.json"), settings),
            0);
  return {testsupport::Lines(testsupport::ReadFile(dir.File(tag + "f.csv"))),
          testsupport::Lines(testsupport::ReadFile(dir.File(tag + "p.csv")))};
}

core::RunSettings WithStats() {
  core::RunSettings s;
  s.flow_stats = true;
  return s;
}

// The cells after ImplausibleTsSkipped of each flow row, by FlowId.
std::map<std::string, std::string> StatsCells(const Outputs& out) {
  std::map<std::string, std::string> cells;
  for (std::size_t i = 1; i < out.flows.size(); ++i) {
    const std::string& row = out.flows[i];
    std::size_t at = 0;
    for (int comma = 0; comma < 11; ++comma) at = row.find(',', at) + 1;
    cells[row.substr(0, row.find(','))] = row.substr(at);
  }
  return cells;
}

// Rows of the packets CSV per flow and direction, as "<d0>/<d1>".
std::map<std::string, std::string> RowsPerFlow(const Outputs& out) {
  std::map<std::string, int[2]> n;
  for (std::size_t i = 1; i < out.packets.size(); ++i) {
    const std::string& row = out.packets[i];
    ++n[row.substr(0, row.find(','))][row.back() - '0'];
  }
  std::map<std::string, std::string> text;
  for (const auto& [id, c] : n) text[id] = std::to_string(c[0]) + "/" + std::to_string(c[1]);
  return text;
}

Bytes Tcp(const std::string& src, const std::string& dst, std::uint16_t sp, std::uint16_t dp, std::uint8_t flags,
          const Bytes& payload = {}) {
  return testsupport::EthTcp(src, dst, sp, dp, 1000, flags, payload);
}

// One capture of each kind of flow; every size follows from the headers alone.
TEST(FlowStatsRun, TotalsPerDirectionFromTheHeaders) {
  using testsupport::kAck, testsupport::kFin, testsupport::kPsh, testsupport::kSyn;
  testsupport::TempDir dir;
  testsupport::PcapWriter w;
  const std::string c = "10.0.0.1", s = "10.0.0.2";
  // TCP over IPv4. The client: SYN (40 B), 5 bytes after 12 bytes of options (57 B), FIN-ACK.
  w.Add(1700000000, 1, Tcp(c, s, 40000, 443, kSyn));
  w.Add(1700000000, 2, Tcp(s, c, 443, 40000, kSyn | kAck));
  Bytes opts = testsupport::TcpSegment(40000, 443, 1001, kAck | kPsh, testsupport::ToBytes("hello"));
  opts[12] = 8 << 4;
  opts.insert(opts.begin() + 20, 12, 1);
  w.Add(1700000000, 3, testsupport::Ethernet(testsupport::IpPacket(c, s, 6, opts), false));
  // The server: 1000 bytes of which the capture kept 10, then CWR, ECE and URG with ACK.
  Bytes big = Tcp(s, c, 443, 40000, kAck, Bytes(1000, 9));
  const auto orig = static_cast<std::uint32_t>(big.size());
  big.resize(14 + 20 + 20 + 10);
  w.Add(1700000000, 4, big, orig);
  w.Add(1700000000, 5, Tcp(s, c, 443, 40000, 0xE0 | kAck));
  w.Add(1700000000, 500003, Tcp(c, s, 40000, 443, kFin | kAck));
  // UDP over IPv6, and a UDP length that claims less than its own header.
  w.Add(1700000001, 0, testsupport::EthUdp("2001:db8::1", "2001:db8::2", 5000, 6000, Bytes(10, 0)));
  w.Add(1700000001, 1, testsupport::EthUdp("2001:db8::1", "2001:db8::2", 5000, 6000));
  w.Add(1700000001, 2, testsupport::EthUdp("2001:db8::2", "2001:db8::1", 6000, 5000, Bytes(3, 0)));
  Bytes liar = testsupport::UdpDatagram(7000, 8000, Bytes(4, 0));
  liar[5] = 5;
  w.Add(1700000002, 0, testsupport::Ethernet(testsupport::IpPacket(c, s, 17, liar), false));
  w.WriteFile(dir.File("in.pcap"));

  const Outputs out = RunWith(dir, WithStats(), "");
  ASSERT_EQ(out.flows.size(), 4u);
  EXPECT_EQ(out.flows[0], kStatsHeader);
  const std::map<std::string, std::string> want = {
      {"0", "10.0.0.1,40000,10.0.0.2,443,6,0.500002,3,3,137,1120,5,1000,...AP.SF,CEUA..S."},
      {"1", "2001:db8::1,5000,2001:db8::2,6000,17,0.000002,2,1,106,51,10,3,,"},
      {"2", "10.0.0.1,7000,10.0.0.2,8000,17,0.000000,1,0,32,0,0,0,,"},
  };
  EXPECT_EQ(StatsCells(out), want);

  // Without the option the columns are not there, and the rest of every row is the same.
  const Outputs plain = RunWith(dir, {}, "plain-");
  ASSERT_EQ(plain.flows.size(), out.flows.size());
  EXPECT_EQ(plain.flows[0], kStatsHeader.substr(0, kStatsHeader.find(",SrcIP")));
  for (std::size_t i = 1; i < out.flows.size(); ++i) EXPECT_EQ(out.flows[i].rfind(plain.flows[i] + ",", 0), 0u);
  EXPECT_EQ(plain.packets, out.packets);
}

// Each flow counts its own packets: a split at a new SYN gives two rows with their own totals,
// and a long flow written early in pieces counts the packets of every piece, as a run that
// writes it whole does.
TEST(FlowStatsRun, SplitAndEarlyWrittenFlowsCountTheirOwnRows) {
  using testsupport::kAck, testsupport::kSyn;
  testsupport::TempDir dir;
  testsupport::PcapWriter w;
  std::uint32_t us = 0;
  const std::string c = "10.0.0.1", s = "10.0.0.2";
  w.Add(1700000000, us++, Tcp(c, s, 40000, 80, kSyn));
  w.Add(1700000000, us++, Tcp(s, c, 80, 40000, kSyn | kAck));
  w.Add(1700000000, us++, Tcp(c, s, 40000, 80, kAck));
  w.Add(1700000000, us++, Tcp(c, s, 40000, 80, kSyn));  // a new connection on the same ports
  w.Add(1700000000, us++, Tcp(s, c, 80, 40000, kSyn | kAck));
  // A long UDP flow, 2 of every 3 packets from the client.
  for (int i = 0; i < 23; ++i)
    w.Add(1700000001, us++,
          i % 3 == 2 ? testsupport::EthUdp(s, c, 53000, 9000, Bytes(i, 0))
                     : testsupport::EthUdp(c, s, 9000, 53000, Bytes(i, 0)));
  w.WriteFile(dir.File("in.pcap"));

  core::RunSettings pieces = WithStats();
  pieces.clean_up_every = 4;
  pieces.write_early_at = 4;
  const Outputs whole = RunWith(dir, WithStats(), "whole-");
  const Outputs split = RunWith(dir, pieces, "pieces-");
  EXPECT_EQ(split.flows, whole.flows);
  ASSERT_EQ(whole.flows.size(), 4u);
  const std::map<std::string, std::string> cells = StatsCells(whole);
  EXPECT_EQ(cells.at("0"), "10.0.0.1,40000,10.0.0.2,80,6,0.000002,2,1,80,40,0,0,...A..S.,...A..S.");
  EXPECT_EQ(cells.at("1"), "10.0.0.1,40000,10.0.0.2,80,6,0.000001,1,1,40,40,0,0,......S.,...A..S.");
  // Payloads 0..22: the client sends those with i % 3 != 2 (sum 176), the server the rest (77).
  EXPECT_EQ(cells.at("2"), "10.0.0.1,9000,10.0.0.2,53000,17,0.000022,16,7,624,273,176,77,,");
  const std::map<std::string, std::string> rows = RowsPerFlow(split);
  EXPECT_EQ(rows.at("0"), "2/1");
  EXPECT_EQ(rows.at("1"), "1/1");
  EXPECT_EQ(rows.at("2"), "16/7");
}

// A flow dropped by the minimums leaves nothing behind: the flows after it start from zero.
TEST(FlowStatsRun, DroppedFlowsLeaveNoTotalsToLaterFlows) {
  testsupport::TempDir dir;
  testsupport::PcapWriter w;
  for (std::uint32_t i = 0; i < 40; ++i) {
    // Flows of one packet (dropped below 2 packets), and one of two packets, in turns; a
    // clean-up every 4 packets drops the short ones while the run goes on.
    w.Add(1700000000 + i * 400, 0, testsupport::EthUdp("10.0.0.1", "10.0.0.2", 1000 + i, 53000, Bytes(i, 0)));
    if (i % 4 == 0)
      w.Add(1700000000 + i * 400, 1, testsupport::EthUdp("10.0.0.1", "10.0.0.2", 1000 + i, 53000, Bytes(1, 0)));
  }
  w.WriteFile(dir.File("in.pcap"));
  core::RunSettings settings = WithStats();
  settings.clean_up_every = 4;
  settings.min_flow_packets = 2;
  EXPECT_EQ(core::Drive(dir.File("in.pcap"), dir.File("f.csv"), dir.File("p.csv"), dir.File("d.csv"),
                        dir.File("j.json"), settings),
            0);
  const std::vector<std::string> flows = testsupport::Lines(testsupport::ReadFile(dir.File("f.csv")));
  ASSERT_EQ(flows.size(), 11u);
  for (std::size_t i = 1; i < flows.size(); ++i) {
    const std::uint32_t n = static_cast<std::uint32_t>(4 * (i - 1));
    EXPECT_NE(flows[i].find(",2,0," + std::to_string(2 * 28 + n + 1) + ",0," + std::to_string(n + 1) + ",0,,"),
              std::string::npos)
        << flows[i];
  }
}

}  // namespace
