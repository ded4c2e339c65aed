// DNS query tracker: matching responses to noted queries within the window.
#include <gtest/gtest.h>

#include "commons/dns_obs.h"
#include "support/fixtures.h"

namespace {

using commons::IPAddress;

IPAddress Ip(const std::string& text) { return IPAddress::FromBytes(testsupport::IpAddr(text)); }

const IPAddress kClient = Ip("10.0.0.2");
const IPAddress kResolver = Ip("10.0.0.1");
constexpr std::uint16_t kPort = 5000;

class TrackerTest : public ::testing::Test {
 protected:
  commons::SessionDiagnostics diag;
  std::unique_ptr<commons::DNSObsCollector> t = commons::NewDNSObsCollector(true, &diag);

  void Query(std::uint16_t id, std::uint16_t port = kPort) { t->NoteQuery(kClient, kResolver, port, 53, id); }
  bool Answer(std::uint16_t id, std::uint16_t port = kPort) {
    return t->CheckResponse(kResolver, kClient, 53, port, id);
  }
};

TEST_F(TrackerTest, OneResponsePerQuery) {
  Query(7);
  EXPECT_TRUE(Answer(7));
  EXPECT_FALSE(Answer(7));  // the same response again
  EXPECT_EQ(diag.DnsAnswersRejectedTxnid, 1u);

  Query(8);
  Query(8);  // repeated before its answer: one entry
  EXPECT_EQ(t->WindowSize(), 2u);
  EXPECT_TRUE(Answer(8));
  EXPECT_FALSE(Answer(8));
  EXPECT_EQ(diag.DnsAnswersRejectedTxnid, 2u);
}

TEST_F(TrackerTest, ResponsesThatMatchNothing) {
  Query(7);
  struct Case {
    const char* why;
    IPAddress server, client;
    std::uint16_t serverPort, clientPort, id;
  } cases[] = {
      {"other resolver", Ip("10.0.0.9"), kClient, 53, kPort, 7},
      {"other client", kResolver, Ip("10.0.0.3"), 53, kPort, 7},
      {"other client port", kResolver, kClient, 53, kPort + 1, 7},
      {"other server port", kResolver, kClient, 5353, kPort, 7},
      {"other message ID", kResolver, kClient, 53, kPort, 8},
      {"orientation reversed", kClient, kResolver, 53, kPort, 7},
  };
  std::uint64_t n = 0;
  for (const Case& c : cases) {
    EXPECT_FALSE(t->CheckResponse(c.server, c.client, c.serverPort, c.clientPort, c.id)) << c.why;
    EXPECT_EQ(diag.DnsAnswersRejectedTxnid, ++n) << c.why;
  }
  // The query is still pending; an address given as IPv4-mapped IPv6 is the same address.
  EXPECT_TRUE(t->CheckResponse(Ip("::ffff:10.0.0.1"), kClient, 53, kPort, 7));
}

TEST_F(TrackerTest, WindowForgetsTheOldestEntry) {
  for (int i = 0; i < 1025; ++i) Query(static_cast<std::uint16_t>(i));
  EXPECT_EQ(t->WindowSize(), 1024u);
  EXPECT_EQ(t->PendingCount(), 1024u);
  EXPECT_FALSE(Answer(0));
  EXPECT_EQ(diag.DnsAnswersRejectedTxnid, 1u);
  EXPECT_TRUE(Answer(1));
  EXPECT_TRUE(Answer(1024));
}

TEST_F(TrackerTest, AnsweredEntriesKeepTheirPlace) {
  for (int i = 0; i < 1024; ++i) {
    Query(static_cast<std::uint16_t>(i));
    ASSERT_TRUE(Answer(static_cast<std::uint16_t>(i)));
  }
  Query(1024);  // pushes out the first, answered, entry
  EXPECT_EQ(t->WindowSize(), 1024u);
  EXPECT_EQ(t->PendingCount(), 1u);
  EXPECT_TRUE(t->IsPending(kClient, kResolver, kPort, 53, 1024));
  EXPECT_TRUE(Answer(1024));
}

TEST_F(TrackerTest, KeyNotedAgainStaysPendingUntilItsOwnEntryLeaves) {
  Query(1);
  ASSERT_TRUE(Answer(1));
  Query(1);  // second entry of the same key, pending again
  EXPECT_EQ(t->WindowSize(), 2u);
  // 1023 more notings push out the older entry of key 1, not the newer one.
  for (int i = 0; i < 1023; ++i) Query(static_cast<std::uint16_t>(100 + i), 6000);
  EXPECT_EQ(t->WindowSize(), 1024u);
  EXPECT_TRUE(t->IsPending(kClient, kResolver, kPort, 53, 1));
  // One more noting removes the newer entry too: the query is forgotten.
  Query(2, 6001);
  EXPECT_FALSE(t->IsPending(kClient, kResolver, kPort, 53, 1));
  EXPECT_FALSE(Answer(1));

  // While both entries are in the window, the newer query accepts exactly one response.
  Query(3);
  ASSERT_TRUE(Answer(3));
  Query(3);
  EXPECT_TRUE(Answer(3));
  EXPECT_FALSE(Answer(3));
}

TEST_F(TrackerTest, PendingNeverOutgrowsTheWindow) {
  // Many keys, some answered and noted again, in a pattern that wraps the window often.
  for (int round = 0; round < 5000; ++round) {
    std::uint16_t id = static_cast<std::uint16_t>(round % 1500);
    Query(id);
    if (round % 3 == 0) Answer(id);
    ASSERT_LE(t->WindowSize(), 1024u);
    ASSERT_LE(t->PendingCount(), t->WindowSize());
  }
}

TEST(TrackerLooseTest, NotStrictAcceptsEverything) {
  commons::SessionDiagnostics diag;
  auto t = commons::NewDNSObsCollector(false, &diag);
  t->NoteQuery(kClient, kResolver, kPort, 53, 1);
  EXPECT_TRUE(t->CheckResponse(kResolver, kClient, 53, kPort, 1));
  EXPECT_TRUE(t->CheckResponse(kResolver, kClient, 53, kPort, 1));
  EXPECT_TRUE(t->CheckResponse(kResolver, kClient, 53, kPort, 99));
  EXPECT_TRUE(t->IsPending(kClient, kResolver, kPort, 53, 1));
  EXPECT_EQ(diag.DnsAnswersRejectedTxnid, 0u);
}

TEST(TrackerLooseTest, NoDiagnosticsRecordCountsNothing) {
  auto t = commons::NewDNSObsCollector(true, nullptr);
  EXPECT_FALSE(t->CheckResponse(kResolver, kClient, 53, kPort, 1));
}

}  // namespace
