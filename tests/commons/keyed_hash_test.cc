// The keyed hash behind every table of capture keys, and the DNS tracker and carry-map hash
// against keys crafted for the old unkeyed word hasher.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

#include "commons/key_hasher.h"
#include "commons/dns_obs.h"
#include "support/crafted_keys.h"
#include "support/fixtures.h"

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
  KeyHasher::SetSecretForTest(11, 22);
  const std::uint64_t a = HashWords({1, 2, 3});
  EXPECT_EQ(HashWords({1, 2, 3}), a);
  EXPECT_NE(HashWords({1, 2, 4}), a);
  EXPECT_NE(HashWords({1, 2}), HashWords({1, 2, 0})) << "a trailing zero word is still a word";
  EXPECT_NE(HashWords({}), HashWords({0}));
  KeyHasher::SetSecretForTest(11, 23);
  EXPECT_NE(HashWords({1, 2, 3}), a);
  KeyHasher::SetSecretForTest(11, 22);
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

// IPv6 clients solved so that the old word hasher was in one state after their address: every
// DNS transaction key and every carry-map key that differed only in such a client had one hash.
// Now they spread, and the tracker still pairs every answer with its own query.
TEST(KeyHasher, KeysCraftedForTheOldWordHasherSpreadAndStayFindable) {
  KeyHasher::SetSecretForTest(5, 6);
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
  EXPECT_EQ(tracker->PendingCount(), commons::TxnIDBufferSize);
  // The window holds the newest 1024: those are answered, each once; older ones were forgotten.
  for (std::uint32_t i = 0; i < kClients; ++i) {
    const bool in_window = i >= kClients - commons::TxnIDBufferSize;
    EXPECT_EQ(tracker->CheckResponse(resolver, clients[i], 53, 40000, 0x1234), in_window) << i;
  }
  EXPECT_EQ(tracker->PendingCount(), 0u);
  EXPECT_EQ(diag.DnsAnswersRejectedTxnid, kClients - commons::TxnIDBufferSize);
}

}  // namespace
