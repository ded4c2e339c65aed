// Flows named from the DNS answers their clients received, through a whole run.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/driver.h"
#include "support/dns_builder.h"
#include "support/fixtures.h"

namespace {

using testsupport::DnsMessage;
using testsupport::EthTcp;
using testsupport::EthUdp;

constexpr std::uint32_t kT0 = 1700000000;

// One client's lookup: the query at `t`, the response one second later.
void Lookup(testsupport::PcapWriter& w, std::uint32_t t, const std::string& client, const std::string& resolver,
            std::uint16_t id, const DnsMessage& answer, const std::string& question) {
  w.Add(kT0 + t, 0, EthUdp(client, resolver, 5353 + id, 53, DnsMessage().Query().Id(id).Question(question).Build()));
  w.Add(kT0 + t + 1, 0, EthUdp(resolver, client, 53, 5353 + id, DnsMessage(answer).Id(id).Build()));
}

// The three DNS cells of each flow row, by the row's five-tuple text.
std::map<std::string, std::string> DnsCells(const std::string& flows_csv) {
  std::map<std::string, std::string> out;
  std::istringstream in(flows_csv);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string c; std::getline(row, c, ',');) cells.push_back(c);
    if (cells.size() < 9) continue;
    out[cells[1]] = cells[6] + "," + cells[7] + "," + cells[8];
  }
  return out;
}

std::string Tuple(const std::string& c, int cp, const std::string& s, int sp) {
  return c + ":" + std::to_string(cp) + "->" + s + ":" + std::to_string(sp) + "->(Protocol: 6)";
}

TEST(DnsNamesRun, FlowsTakeTheNamesTheirClientsAskedForBeforeTheirFirstPacket) {
  const std::string c1 = "10.0.0.1", c2 = "10.0.0.2", r = "10.0.0.53";
  const std::string s1 = "192.0.2.10", s2 = "192.0.2.20", s3 = "192.0.2.30", s4 = "192.0.2.40";
  const std::string c6 = "2001:db8::1", r6 = "2001:db8::53", s6 = "2001:db8::10";
  testsupport::PcapWriter w;
  // An answer that will be over an hour old.
  Lookup(w, 0, c1, r, 1, DnsMessage().Response().Question("old.example").A("old.example", s2), "old.example");
  // A CNAME chain: the flow takes the name asked for, not the chain's end.
  Lookup(w, 10, c1, r, 2,
         DnsMessage().Response().Question("WWW.Example.com.").CNAME("www.example.com", "cdn.example.net")
             .A("cdn.example.net", s1),
         "WWW.Example.com.");
  Lookup(w, 20, c2, r, 3, DnsMessage().Response().Question("other.example").A("other.example", s1), "other.example");
  Lookup(w, 30, c1, r, 4, DnsMessage().Response().Question("api.example.com").A("api.example.com", s1),
         "api.example.com");
  Lookup(w, 30, c6, r6, 5, DnsMessage().Response().Question("v6.example").AAAA("v6.example", s6), "v6.example");
  Lookup(w, 30, c1, r, 6, DnsMessage().Response().Question("ctl\x01.example").A("ctl\x01.example", s4),
         "ctl\x01.example");
  auto syn = [&](std::uint32_t t, const std::string& src, int sp, const std::string& dst, int dp) {
    w.Add(kT0 + t, 0, EthTcp(src, dst, sp, dp, 1, testsupport::kSyn));
  };
  syn(40, c1, 40000, s1, 443);            // two names for c1 and s1, the later first
  syn(50, c2, 40001, s1, 443);            // c2's own answer only
  syn(60, s1, 443, c1, 40002);            // the first packet comes from the server
  syn(70, c1, 40003, s3, 443);            // the answer for s3 comes after this flow opened...
  Lookup(w, 71, c1, r, 7, DnsMessage().Response().Question("late.example").A("late.example", s3), "late.example");
  syn(80, c1, 40004, s3, 443);            // ...and names this one
  syn(80, c6, 40005, s6, 443);            // IPv6
  syn(80, c1, 40006, s4, 443);            // a control byte in the name
  syn(3601, c1, 40007, s2, 443);          // exactly an hour after the answer
  syn(3602, c1, 40008, s2, 443);          // more than an hour after
  testsupport::TempDir dir;
  w.WriteFile(dir.File("in.pcap"));

  core::RunSettings settings;
  settings.min_flow_packets = 1;
  ASSERT_EQ(core::Drive(dir.File("in.pcap"), dir.File("off.csv"), dir.File("p0.csv"), dir.File("d0.csv"),
                        dir.File("j0.json"), settings),
            0);
  settings.dns_names = true;
  ASSERT_EQ(core::Drive(dir.File("in.pcap"), dir.File("on.csv"), dir.File("p1.csv"), dir.File("d1.csv"),
                        dir.File("j1.json"), settings),
            0);

  for (const auto& [tuple, cells] : DnsCells(testsupport::ReadFile(dir.File("off.csv"))))
    EXPECT_EQ(cells, ",,") << "without the option: " << tuple;
  // The option changes nothing but the three cells.
  EXPECT_EQ(testsupport::ReadFile(dir.File("p0.csv")), testsupport::ReadFile(dir.File("p1.csv")));
  EXPECT_EQ(testsupport::ReadFile(dir.File("d0.csv")), testsupport::ReadFile(dir.File("d1.csv")));

  const std::map<std::string, std::string> on = DnsCells(testsupport::ReadFile(dir.File("on.csv")));
  const std::map<std::string, std::string> want = {
      {Tuple(c1, 40000, s1, 443), "api.example.com,9.000000,api.example.com|www.example.com"},
      {Tuple(c2, 40001, s1, 443), "other.example,29.000000,other.example"},
      {Tuple(s1, 443, c1, 40002), "api.example.com,29.000000,api.example.com|www.example.com"},
      {Tuple(c1, 40003, s3, 443), ",,"},
      {Tuple(c1, 40004, s3, 443), "late.example,8.000000,late.example"},
      {c6 + ":40005->" + s6 + ":443->(Protocol: 6)", "v6.example,49.000000,v6.example"},
      {Tuple(c1, 40006, s4, 443), "nan,49.000000,nan"},
      {Tuple(c1, 40007, s2, 443), "old.example,3600.000000,old.example"},
      {Tuple(c1, 40008, s2, 443), ",,"},
  };
  for (const auto& [tuple, cells] : want) {
    auto it = on.find(tuple);
    ASSERT_NE(it, on.end()) << tuple << " missing in\n" << testsupport::ReadFile(dir.File("on.csv"));
    EXPECT_EQ(it->second, cells) << tuple;
  }
}

}  // namespace
