// DNS query tracker: matching responses to noted queries within the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>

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
  Query(8);  // repeated before its answer
  EXPECT_TRUE(Answer(8));
  EXPECT_FALSE(Answer(8));
  EXPECT_EQ(diag.DnsAnswersRejectedTxnid, 2u);
}

// A query repeated before its answer keeps its one place in the window: the window still holds
// the 1024 entries before it, the oldest included.
TEST_F(TrackerTest, RepeatedQueryTakesOnePlace) {
  Query(1);
  Query(8);
  Query(8);
  for (int i = 0; i < 1022; ++i) Query(static_cast<std::uint16_t>(100 + i), 6000);
  EXPECT_TRUE(Answer(1)) << "a second entry for the repeat would have pushed the first query out";
  EXPECT_TRUE(Answer(8));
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
  EXPECT_FALSE(Answer(0));
  EXPECT_EQ(diag.DnsAnswersRejectedTxnid, 1u);
  for (int i = 1; i < 1025; ++i) EXPECT_TRUE(Answer(static_cast<std::uint16_t>(i))) << i;
}

TEST_F(TrackerTest, AnsweredEntriesKeepTheirPlace) {
  for (int i = 0; i < 1024; ++i) {
    Query(static_cast<std::uint16_t>(i));
    ASSERT_TRUE(Answer(static_cast<std::uint16_t>(i)));
  }
  Query(1024);  // pushes out the first, answered, entry
  EXPECT_TRUE(Answer(1024));
  for (int i = 0; i < 1024; ++i) EXPECT_FALSE(Answer(static_cast<std::uint16_t>(i))) << i;
}

TEST_F(TrackerTest, KeyNotedAgainStaysPendingUntilItsOwnEntryLeaves) {
  // Key 1 answered and noted again: two entries. Then `others` more notings.
  const auto noted_again_then = [](int others) {
    commons::SessionDiagnostics d;
    auto tracker = commons::NewDNSObsCollector(true, &d);
    tracker->NoteQuery(kClient, kResolver, kPort, 53, 1);
    EXPECT_TRUE(tracker->CheckResponse(kResolver, kClient, 53, kPort, 1));
    tracker->NoteQuery(kClient, kResolver, kPort, 53, 1);
    for (int i = 0; i < others; ++i)
      tracker->NoteQuery(kClient, kResolver, 6000, 53, static_cast<std::uint16_t>(100 + i));
    return tracker->CheckResponse(kResolver, kClient, 53, kPort, 1);
  };
  // 1023 more notings push out the older entry of key 1, not the newer one.
  EXPECT_TRUE(noted_again_then(1023));
  // One more noting removes the newer entry too: the query is forgotten.
  EXPECT_FALSE(noted_again_then(1024));

  // While both entries are in the window, the newer query accepts exactly one response.
  Query(3);
  ASSERT_TRUE(Answer(3));
  Query(3);
  EXPECT_TRUE(Answer(3));
  EXPECT_FALSE(Answer(3));
}

// Many keys, some answered and noted again, in a pattern that wraps the window often: the
// tracker accepts exactly the responses that a plain model of the window accepts, so no
// query outlives its entries and no more than the window's queries are ever pending.
TEST_F(TrackerTest, PendingNeverOutgrowsTheWindow) {
  std::deque<std::uint16_t> window;      // the model: noted keys, oldest first
  std::map<std::uint16_t, bool> pending;  // keys with an entry in the window
  const auto model_query = [&](std::uint16_t id) {
    if (pending.contains(id) && pending[id]) return;
    pending[id] = true;
    window.push_back(id);
    if (window.size() > 1024) {
      const std::uint16_t old = window.front();
      window.pop_front();
      if (std::find(window.begin(), window.end(), old) == window.end()) pending.erase(old);
    }
  };
  const auto model_answer = [&](std::uint16_t id) {
    auto it = pending.find(id);
    if (it == pending.end() || !it->second) return false;
    it->second = false;
    return true;
  };
  for (int round = 0; round < 5000; ++round) {
    const auto id = static_cast<std::uint16_t>(round % 1500);
    Query(id);
    model_query(id);
    if (round % 3 == 0) {
      ASSERT_EQ(Answer(id), model_answer(id)) << round;
    }
  }
  std::size_t accepted = 0;
  for (std::uint16_t id = 0; id < 1500; ++id) {
    const bool want = model_answer(id);
    ASSERT_EQ(Answer(id), want) << id;
    accepted += want;
  }
  EXPECT_LE(accepted, 1024u);
  EXPECT_GT(accepted, 0u);
}

TEST(TrackerLooseTest, NotStrictAcceptsEverything) {
  commons::SessionDiagnostics diag;
  auto t = commons::NewDNSObsCollector(false, &diag);
  t->NoteQuery(kClient, kResolver, kPort, 53, 1);
  EXPECT_TRUE(t->CheckResponse(kResolver, kClient, 53, kPort, 1));
  EXPECT_TRUE(t->CheckResponse(kResolver, kClient, 53, kPort, 1));
  EXPECT_TRUE(t->CheckResponse(kResolver, kClient, 53, kPort, 99));
  EXPECT_EQ(diag.DnsAnswersRejectedTxnid, 0u);
}

TEST(TrackerLooseTest, NoDiagnosticsRecordCountsNothing) {
  auto t = commons::NewDNSObsCollector(true, nullptr);
  EXPECT_FALSE(t->CheckResponse(kResolver, kClient, 53, kPort, 1));
}

}  // namespace
