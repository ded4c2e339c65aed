// The keyed hash behind every table of capture keys, the layout of a five-tuple in it, and the
// DNS tracker and carry-map hash against keys crafted for the old unkeyed word hasher.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

#include "commons/dns_obs.h"
#include "commons/key_hasher.h"
#include "support/crafted_keys.h"
#include "support/fixtures.h"
#include "support/key_secret.h"

namespace {

using commons::FiveTuple;
using commons::IPAddress;
using commons::KeyHasher;

std::uint64_t HashWords(std::initializer_list<std::uint64_t> words) {
  KeyHasher h;
  for (std::uint64_t w : words) h.Add(w);
  return h.Finish();
}

std::uint64_t HashBytes(const std::string& s) {
  KeyHasher h;
  h.AddBytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  return h.Finish();
}

TEST(KeyHasher, EqualInputsAgreeAndTheSecretDecides) {
  testsupport::SetHashSecret(11, 22);
  const std::uint64_t a = HashWords({1, 2, 3});
  EXPECT_EQ(HashWords({1, 2, 3}), a);
  EXPECT_NE(HashWords({1, 2, 4}), a);
  EXPECT_NE(HashWords({1, 2}), HashWords({1, 2, 0})) << "a trailing zero word is still a word";
  EXPECT_NE(HashWords({}), HashWords({0}));
  testsupport::SetHashSecret(11, 23);
  EXPECT_NE(HashWords({1, 2, 3}), a);
  testsupport::SetHashSecret(11, 22);
  EXPECT_EQ(HashWords({1, 2, 3}), a);
}

// Byte strings: the tail word carries the length, so strings that differ only in trailing zero
// bytes or in where the last word ends never share a word sequence.
TEST(KeyHasher, ByteStringsOfOtherLengthsDiffer) {
  const std::string cases[] = {"",
                               std::string(1, '\0'),
                               std::string(7, '\0'),
                               std::string(8, '\0'),
                               std::string(9, '\0'),
                               std::string(16, '\0'),
                               "0102030405060708",
                               "01020304050607",
                               "0102030405060709"};
  std::set<std::uint64_t> seen;
  for (const std::string& c : cases) seen.insert(HashBytes(c));
  EXPECT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(HashBytes("0102030405060708"), HashBytes(std::string("0102030405060708")));
}

IPAddress Ip(const std::string& text) { return IPAddress::FromBytes(testsupport::IpAddr(text)); }

std::uint64_t HashTuple(const FiveTuple& t, bool either_way) {
  KeyHasher h;
  either_way ? h.AddEitherWay(t) : h.Add(t);
  return h.Finish();
}

// Five-tuples that a careless word layout would run together: the same words split another
// way between an IPv4 and an IPv6 address, a zero address and no address, two IPv4 addresses
// packed in one word against an IPv6 address with the same bytes, swapped ports, another
// protocol. Directed, every one hashes apart from every other and from its reverse; either
// way, a tuple and its reverse agree and the rest still differ.
TEST(KeyHasher, FiveTuplesThatDifferInOneThingHashApart) {
  testsupport::SetHashSecret(7, 8);
  const IPAddress v4a = Ip("1.2.3.4"), v4b = Ip("5.6.7.8"), zero = Ip("0.0.0.0"), none{};
  const IPAddress v6_ab = Ip("102:304:506:708::");  // the bytes of v4a then v4b
  const IPAddress v6_a = Ip("102:304::");           // first word: that of v4a
  const IPAddress v6_b = Ip("::506:708:0:0");       // second word: that of v4b
  const struct {
    const char* why;
    FiveTuple t;
  } cases[] = {
      {"IPv4 pair in one word", {v4a, v4b, 1000, 443, 6}},
      {"other protocol", {v4a, v4b, 1000, 443, 17}},
      {"ports swapped, addresses kept", {v4a, v4b, 443, 1000, 6}},
      {"other server port", {v4a, v4b, 1000, 444, 6}},
      {"both ends one address", {v4a, v4a, 1000, 443, 6}},
      {"0.0.0.0 client", {zero, v4b, 1000, 443, 6}},
      {"no client address", {none, v4b, 1000, 443, 6}},
      {"0.0.0.0 client, IPv6 server", {zero, v6_ab, 1000, 443, 6}},
      {"no client address, IPv6 server: the same words", {none, v6_ab, 1000, 443, 6}},
      {"words of v4a, 0, v4b as IPv6 then IPv4", {v6_a, v4b, 1000, 443, 6}},
      {"the same words as IPv4 then IPv6", {v4a, v6_b, 1000, 443, 6}},
      {"the IPv4 pair's word as one IPv6 address", {v6_ab, none, 1000, 443, 6}},
      {"IPv6 both ends", {v6_ab, v6_ab, 1000, 443, 6}},
      {"nothing at all", {none, none, 0, 0, 0}},
  };
  std::set<std::uint64_t> directed, either;
  for (const auto& c : cases) {
    const FiveTuple& t = c.t;
    const FiveTuple rev{t.ServerIP, t.ClientIP, t.ServerPort, t.ClientPort, t.Protocol};
    EXPECT_EQ(HashTuple(t, true), HashTuple(rev, true)) << c.why;
    if (!(rev == t)) EXPECT_NE(HashTuple(t, false), HashTuple(rev, false)) << c.why;
    directed.insert(HashTuple(t, false));
    either.insert(HashTuple(t, true));
  }
  EXPECT_EQ(directed.size(), std::size(cases));
  EXPECT_EQ(either.size(), std::size(cases));
  EXPECT_EQ(commons::FiveTupleHash{}(cases[0].t), HashTuple(cases[0].t, false));
}

// IPv6 clients solved so that the old word hasher was in one state after their address: every
// DNS transaction key and every carry-map key that differed only in such a client had one hash.
// Now they spread, and the tracker still pairs every answer with its own query.
TEST(KeyHasher, KeysCraftedForTheOldWordHasherSpreadAndStayFindable) {
  testsupport::SetHashSecret(5, 6);
  constexpr std::uint32_t kClients = 3000;
  const IPAddress resolver = Ip("2001:db8:0:53::53");
  std::set<std::uint64_t> old_states;
  std::unordered_set<std::size_t> carry_hashes;
  std::vector<IPAddress> clients;
  for (std::uint32_t i = 0; i < kClients; ++i) {
    clients.push_back(IPAddress::FromBytes(testsupport::CraftedDnsClient(i)));
    auto [lo, hi] = clients.back().Words();
    old_states.insert(testsupport::UnkeyedWordState(lo, hi));
    carry_hashes.insert(commons::FiveTupleHash{}(FiveTuple{clients.back(), resolver, 40000, 53, 17}));
  }
  ASSERT_EQ(old_states.size(), 1u) << "the fixture's clients really were one state under the old hasher";
  EXPECT_EQ(carry_hashes.size(), kClients);

  commons::SessionDiagnostics diag;
  auto tracker = commons::NewDNSObsCollector(true, &diag);
  for (const IPAddress& c : clients) tracker->NoteQuery(c, resolver, 40000, 53, 0x1234);
  // The window holds the newest 1024: those are answered, each once; older ones were forgotten.
  for (std::uint32_t i = 0; i < kClients; ++i) {
    const bool in_window = i >= kClients - commons::TxnIDBufferSize;
    EXPECT_EQ(tracker->CheckResponse(resolver, clients[i], 53, 40000, 0x1234), in_window) << i;
  }
  for (std::uint32_t i = kClients - commons::TxnIDBufferSize; i < kClients; ++i)
    EXPECT_FALSE(tracker->CheckResponse(resolver, clients[i], 53, 40000, 0x1234)) << "answered twice: " << i;
  EXPECT_EQ(diag.DnsAnswersRejectedTxnid, kClients);
}

}  // namespace
