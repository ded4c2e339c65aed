// Which remembered DNS answers name a flow: the pair, the window, the order and the bound.
#include "commons/dns_names.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.h"

namespace {

using commons::DnsNameLinks;
using commons::IPAddress;

constexpr commons::Instant kT0 = 1'700'000'000'000'000'000;
constexpr commons::Duration kS = capture::kSecond;

IPAddress Ip(const std::string& text) { return IPAddress::FromBytes(testsupport::IpAddr(text)); }

const IPAddress kClient = Ip("10.0.0.1");
const IPAddress kOther = Ip("10.0.0.2");
const IPAddress kServer = Ip("192.0.2.10");

std::string Cells(const DnsNameLinks& links, const IPAddress& a, const IPAddress& b, commons::Instant first) {
  auto link = links.Link(a, b, first);
  if (!link) return "-";
  return link->Name + " " + std::to_string(link->Delta) + " " + link->Candidates;
}

TEST(DnsNameLinks, WhichAnswersLinkToAFlow) {
  struct Case {
    const char* intent;
    commons::Instant answer_ts;
    IPAddress client;        // who asked
    IPAddress address;       // what was answered
    commons::Instant first;  // the flow's first packet, between kClient and kServer
    bool linked;
  } cases[] = {
      {"the answer just before", kT0, kClient, kServer, kT0 + kS, true},
      {"the answer at the first packet itself", kT0, kClient, kServer, kT0, true},
      {"an answer after the first packet", kT0 + 1, kClient, kServer, kT0, false},
      {"an answer exactly 3600 s before", kT0, kClient, kServer, kT0 + 3600 * kS, true},
      {"an answer more than 3600 s before", kT0, kClient, kServer, kT0 + 3600 * kS + 1, false},
      {"an answer to another client", kT0, kOther, kServer, kT0 + kS, false},
      {"the flow's client was told the other end's address, either way round", kT0, kServer, kClient, kT0 + kS, true},
  };
  for (const Case& c : cases) {
    DnsNameLinks links;
    links.Note(c.client, c.address, "www.example.com", c.answer_ts);
    EXPECT_EQ(links.Link(kClient, kServer, c.first) != nullptr, c.linked) << c.intent;
    EXPECT_EQ(links.Link(kServer, kClient, c.first) != nullptr, c.linked) << c.intent << " (flow keyed the other way)";
  }
}

TEST(DnsNameLinks, LatestNameDeltaAndDistinctCandidatesLatestFirst) {
  DnsNameLinks links;
  links.Note(kClient, kServer, "a.example", kT0);
  links.Note(kClient, kServer, "b.example", kT0 + 2 * kS);
  links.Note(kClient, kServer, "a.example", kT0 + 3 * kS);  // asked again: now the latest
  links.Note(kServer, kClient, "c.example", kT0 + kS);      // the server asked for the client
  links.Note(kOther, kServer, "d.example", kT0 + 4 * kS);   // another client: not linked
  EXPECT_EQ(Cells(links, kClient, kServer, kT0 + 5 * kS), "a.example 2000000000 a.example|b.example|c.example");
  // A flow that opened before the later answers sees only the earlier ones.
  EXPECT_EQ(Cells(links, kClient, kServer, kT0 + kS), "c.example 0 c.example");
}

TEST(DnsNameLinks, AtMostEightNamesPerPairAndPerFlow) {
  DnsNameLinks links;
  for (int i = 0; i < 12; ++i) links.Note(kClient, kServer, "n" + std::to_string(i), kT0 + i * kS);
  for (int i = 0; i < 12; ++i) links.Note(kServer, kClient, "m" + std::to_string(i), kT0 + i * kS);
  auto link = links.Link(kClient, kServer, kT0 + 20 * kS);
  ASSERT_TRUE(link);
  // Equal times: the answer noted later counts as the later one.
  EXPECT_EQ(link->Candidates, "m11|n11|m10|n10|m9|n9|m8|n8");
  EXPECT_EQ(link->Name, "m11");
  // An answer older than every remembered one of a full pair is not kept.
  links.Note(kClient, kServer, "older", kT0 - kS);
  // Each pair kept its 8 latest: the earliest still linked are n4 and m4.
  EXPECT_EQ(Cells(links, kClient, kServer, kT0 + 4 * kS), "m4 0 m4|n4");
  EXPECT_EQ(Cells(links, kClient, kServer, kT0 + 3 * kS), "-");
}

TEST(DnsNameLinks, ForgetDropsAnswersOutsideTheWindowAndEmptyPairs) {
  DnsNameLinks links;
  links.Note(kClient, kServer, "old.example", kT0);
  links.Note(kClient, kServer, "new.example", kT0 + 100 * kS);
  links.Note(kOther, kServer, "gone.example", kT0);
  // Link looks at the window from the flow's first packet only: a flow that opens soon after the
  // old answers still finds them as long as they are remembered.
  links.Forget(kT0 + 3600 * kS);  // exactly the window: still kept
  EXPECT_EQ(Cells(links, kOther, kServer, kT0 + kS), "gone.example 1000000000 gone.example");
  EXPECT_EQ(Cells(links, kClient, kServer, kT0 + kS), "old.example 1000000000 old.example");
  links.Forget(kT0 + 3600 * kS + 1);
  EXPECT_EQ(Cells(links, kOther, kServer, kT0 + kS), "-");
  EXPECT_EQ(Cells(links, kClient, kServer, kT0 + kS), "-");
  EXPECT_EQ(Cells(links, kClient, kServer, kT0 + 200 * kS), "new.example 100000000000 new.example");
}

// Answers stamped after the run's ceiling can name no flow, and the clean-ups, which forget by
// the time the run has reached, would keep them forever: they are never remembered. An answer at
// the ceiling itself still names a flow that opens then.
TEST(DnsNameLinks, AnswersAfterTheCeilingAreNotRemembered) {
  const commons::Instant ceiling = kT0 + 86400 * kS;
  DnsNameLinks links(ceiling);
  const auto client = [](int i) { return Ip("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)); };
  const auto answer_ts = [&](int i) { return ceiling + (1 + i) * 86400 * kS; };
  for (int i = 0; i < 1000; ++i) {
    links.Note(client(i), kServer, "far.example", answer_ts(i));
    if (i % 100 == 0) links.Forget(kT0 + i * kS);
  }
  // Not even a flow at the answer's own time (which the run never sees) finds one.
  for (int i = 0; i < 1000; i += 37) EXPECT_EQ(Cells(links, client(i), kServer, answer_ts(i)), "-") << i;
  links.Note(kClient, kServer, "edge.example", ceiling);
  links.Note(kClient, kServer, "later.example", ceiling + 1);
  EXPECT_EQ(Cells(links, kClient, kServer, ceiling), "edge.example 0 edge.example");
  EXPECT_EQ(Cells(links, kClient, kServer, ceiling + 1), "edge.example 1 edge.example");
}

}  // namespace
