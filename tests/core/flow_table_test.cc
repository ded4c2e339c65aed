// The open-addressing flow table against a plain reference map, and the key/reverse lookup.
#include "core/flow_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>

#include "commons/key_hasher.h"
#include "support/crafted_keys.h"

namespace {

using commons::FiveTuple;
using commons::IPAddress;
using core::FlowTable;

FiveTuple MakeTuple(std::uint32_t client, std::uint32_t server, std::uint16_t cport, std::uint16_t sport,
                    std::uint8_t proto, bool v6 = false) {
  FiveTuple t;
  std::uint8_t c[16] = {}, s[16] = {};
  for (int i = 0; i < 4; ++i) {
    c[(v6 ? 12 : 0) + i] = std::uint8_t(client >> (24 - 8 * i));
    s[(v6 ? 12 : 0) + i] = std::uint8_t(server >> (24 - 8 * i));
  }
  if (v6) c[0] = s[0] = 0x20;  // keep them off the IPv4-mapped prefix
  t.ClientIP = IPAddress::FromBytes({c, v6 ? 16u : 4u});
  t.ServerIP = IPAddress::FromBytes({s, v6 ? 16u : 4u});
  t.ClientPort = cport;
  t.ServerPort = sport;
  t.Protocol = proto;
  return t;
}

FiveTuple Reverse(const FiveTuple& t) {
  FiveTuple r = t;
  std::swap(r.ClientIP, r.ServerIP);
  std::swap(r.ClientPort, r.ServerPort);
  return r;
}

void AddFlow(FlowTable::FlowList& l, std::int64_t id) {
  auto f = std::make_unique<commons::Flow>();
  f->FlowID = id;
  l.push_back(std::move(f));
}

TEST(FlowTable, PairLookupOrientation) {
  FlowTable t;
  FiveTuple a = MakeTuple(0x0a000001, 0x0a000002, 40000, 443, 6);
  auto first = t.FindPairOrInsert(a);
  EXPECT_EQ(first.direction, 0);
  EXPECT_TRUE(*first.key == a);
  AddFlow(*first.list, 0);

  auto back = t.FindPairOrInsert(Reverse(a));
  EXPECT_EQ(back.direction, 1);
  EXPECT_TRUE(*back.key == a) << "the reply goes to the key of the first packet";
  EXPECT_EQ(back.list, first.list);
  EXPECT_EQ(t.size(), 1u);

  // A hash worked out beforehand is the same for both orientations and finds the same entry.
  EXPECT_EQ(FlowTable::KeyHash(a), FlowTable::KeyHash(Reverse(a)));
  auto keyed = t.FindPairOrInsert(Reverse(a), FlowTable::KeyHash(Reverse(a)));
  EXPECT_EQ(keyed.direction, 1);
  EXPECT_EQ(keyed.list, first.list);
  t.PrefetchSlot(FlowTable::KeyHash(a));  // hints only: the table is unchanged
  EXPECT_EQ(t.size(), 1u);

  // Same addresses and ports, other protocol: another key.
  FiveTuple udp = a;
  udp.Protocol = 17;
  EXPECT_EQ(t.Find(udp), nullptr);
  EXPECT_EQ(t.FindPairOrInsert(udp).direction, 0);
  EXPECT_EQ(t.size(), 2u);

  // A five-tuple that is its own reverse is always direction 0.
  FiveTuple self = MakeTuple(0x0a000009, 0x0a000009, 53, 53, 17);
  EXPECT_EQ(t.FindPairOrInsert(self).direction, 0);
  EXPECT_EQ(t.FindPairOrInsert(self).direction, 0);
  EXPECT_EQ(t.size(), 3u);
}

TEST(FlowTable, IPv4AndIPv6KeysDiffer) {
  FlowTable t;
  FiveTuple v4 = MakeTuple(1, 2, 3, 4, 17);
  FiveTuple v6 = MakeTuple(1, 2, 3, 4, 17, true);
  t.FindOrInsert(v4);
  EXPECT_EQ(t.Find(v6), nullptr);
  t.FindOrInsert(v6);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_NE(t.Find(v4), t.Find(v6));
}

// Random inserts, pair lookups, erases and compactions agree with std::map throughout,
// across growth and the wrap of probe runs.
TEST(FlowTable, MatchesReferenceMapUnderChurn) {
  FlowTable t;
  auto keyof = [](const FiveTuple& k) {
    return std::make_tuple(k.ClientIP.String(), k.ServerIP.String(), k.ClientPort, k.ServerPort, k.Protocol);
  };
  std::map<decltype(keyof(FiveTuple{})), std::int64_t> ref;  // key -> its single flow id, or -1 empty
  std::mt19937 rng(7);
  std::int64_t next_id = 0;
  for (int step = 0; step < 60000; ++step) {
    // A small address space so that reverses and repeats are common.
    FiveTuple k = MakeTuple(rng() % 40, rng() % 40, rng() % 4, rng() % 4, (rng() & 1) ? 6 : 17, rng() % 5 == 0);
    int op = rng() % 10;
    if (op < 6) {
      auto r = ref.find(keyof(k));
      auto rr = ref.find(keyof(Reverse(k)));
      auto slot = t.FindPairOrInsert(k);
      if (r != ref.end()) {
        ASSERT_EQ(slot.direction, 0);
      } else if (rr != ref.end()) {
        ASSERT_EQ(slot.direction, 1);
        ASSERT_TRUE(*slot.key == Reverse(k));
      } else {
        ASSERT_EQ(slot.direction, 0);
        ASSERT_TRUE(slot.list->empty());
        if (rng() % 3) {
          AddFlow(*slot.list, next_id);
          ref[keyof(k)] = next_id++;
        } else {
          ref[keyof(k)] = -1;
        }
      }
    } else if (op < 9) {
      t.Erase(k);
      ref.erase(keyof(k));
    } else if (step % 50 == 0) {
      t.Compact();
      std::erase_if(ref, [](const auto& kv) { return kv.second == -1; });
    }
    ASSERT_EQ(t.size(), ref.size());
  }
  std::size_t seen = 0;
  t.ForEach([&](const FiveTuple& k, FlowTable::FlowList& l) {
    auto it = ref.find(keyof(k));
    ASSERT_NE(it, ref.end());
    if (it->second == -1) {
      EXPECT_TRUE(l.empty());
    } else {
      ASSERT_EQ(l.size(), 1u);
      EXPECT_EQ(l[0]->FlowID, it->second);
    }
    ++seen;
  });
  EXPECT_EQ(seen, ref.size());
}

// A table large enough that its next slot array is made ahead on another thread: every key
// survives each growth, and a table dropped or replaced while the next array is being made
// waits for it.
TEST(FlowTable, GrowsThroughArraysMadeAhead) {
  FlowTable t;
  constexpr std::uint32_t kKeys = 400000;
  for (std::uint32_t i = 0; i < kKeys; ++i) AddFlow(t.FindOrInsert(MakeTuple(i, ~i, 1000, 443, 6)), i);
  ASSERT_EQ(t.size(), kKeys);
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    auto* l = t.Find(MakeTuple(i, ~i, 1000, 443, 6));
    ASSERT_NE(l, nullptr) << i;
    ASSERT_EQ(l->front()->FlowID, i);
  }
  for (std::uint32_t round = 0; round < 3; ++round) {
    FlowTable u;
    // Stop a little past the point where the next array is asked for (9/16 of 2^17 slots).
    for (std::uint32_t i = 0; i < 88000 + 1000 * round; ++i) u.FindOrInsert(MakeTuple(i, i, 1, 2, 17));
    if (round == 0) u = FlowTable();
    if (round == 1) t = std::move(u);
  }
  EXPECT_EQ(t.size(), 89000u);
}

TEST(FlowTable, CompactDropsEmptyListsAndKeepsFlows) {
  FlowTable t;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    auto& l = t.FindOrInsert(MakeTuple(i, i + 1, 1000, 443, 6));
    if (i % 2) AddFlow(l, i);
  }
  t.Compact();
  EXPECT_EQ(t.size(), 2500u);
  for (std::uint32_t i = 0; i < 5000; ++i) {
    auto* l = t.Find(MakeTuple(i, i + 1, 1000, 443, 6));
    if (i % 2) {
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(l->front()->FlowID, i);
    } else {
      EXPECT_EQ(l, nullptr);
    }
  }
}

// Keys that all share one full 64-bit hash (as a capture crafted against a known hash would
// give them) fall into one probe run: each must still be found by itself and by its reverse,
// survive the removal of others from the middle of the run, and come through Compact.
TEST(FlowTable, KeysSharingOneHashStillFindTheirFlows) {
  constexpr std::uint64_t kSame = 0x0123456789abcdefull;
  constexpr std::uint32_t kKeys = 1500;
  FlowTable t;
  auto key = [](std::uint32_t i) { return MakeTuple(0x0a000000 + i, 0xc0000201, 40000 + i % 7, 443, 6, i % 3 == 0); };
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    auto slot = t.FindPairOrInsert(key(i), kSame);
    ASSERT_EQ(slot.direction, 0);
    ASSERT_TRUE(slot.list->empty()) << i;
    AddFlow(*slot.list, i);
  }
  ASSERT_EQ(t.size(), kKeys);
  enum State { kAbsent, kEmpty, kWithFlow };
  auto check = [&](std::uint32_t i, State want) {
    FlowTable::FlowList* l = t.Find(key(i), kSame);
    if (want == kAbsent) {
      EXPECT_EQ(l, nullptr) << i;
      return;
    }
    ASSERT_NE(l, nullptr) << i;
    ASSERT_EQ(l->size(), want == kWithFlow ? 1u : 0u) << i;
    if (want == kWithFlow) {
      EXPECT_EQ((*l)[0]->FlowID, i);
    }
    auto back = t.FindPairOrInsert(Reverse(key(i)), kSame);
    EXPECT_EQ(back.direction, 1) << i;
    EXPECT_EQ(back.list, l);
    EXPECT_TRUE(*back.key == key(i));
  };
  for (std::uint32_t i = 0; i < kKeys; ++i) check(i, kWithFlow);
  // Removals from everywhere in the run: backward shifting must not strand what lay behind.
  for (std::uint32_t i = 0; i < kKeys; i += 3) t.Erase(key(i), kSame);
  for (std::uint32_t i = 1; i < kKeys; i += 3) t.Find(key(i), kSame)->clear();
  for (std::uint32_t i = 0; i < kKeys; ++i) check(i, i % 3 == 0 ? kAbsent : i % 3 == 1 ? kEmpty : kWithFlow);
  t.Compact();
  EXPECT_EQ(t.size(), kKeys / 3);
  for (std::uint32_t i = 0; i < kKeys; ++i) check(i, i % 3 == 2 ? kWithFlow : kAbsent);
  EXPECT_EQ(t.size(), kKeys / 3) << "lookups of present keys and their reverses enter nothing";
}

// The table's own hash: equal for a key and its reverse, the same for equal keys however they
// were built, different under another secret, and not fooled by keys that were all one value
// under the old unkeyed hash.
TEST(FlowTable, KeyHashIsSymmetricKeyedAndSpreadsCraftedKeys) {
  commons::KeyHasher::SetSecretForTest(1, 2);
  const FiveTuple keys[] = {MakeTuple(0x0a000001, 0x0a000002, 40000, 443, 6),
                            MakeTuple(0x0a000001, 0x0a000002, 40000, 443, 6, true),
                            MakeTuple(0x0a000002, 0x0a000001, 443, 40000, 17), MakeTuple(7, 7, 53, 53, 17)};
  for (const FiveTuple& k : keys) {
    EXPECT_EQ(FlowTable::KeyHash(k), FlowTable::KeyHash(Reverse(k))) << k.String();
    FiveTuple copy = MakeTuple(0, 0, 0, 0, 0);
    copy.ClientIP = IPAddress::FromBytes({k.ClientIP.bytes.data(), k.ClientIP.len});
    copy.ServerIP = IPAddress::FromBytes({k.ServerIP.bytes.data(), k.ServerIP.len});
    copy.ClientPort = k.ClientPort;
    copy.ServerPort = k.ServerPort;
    copy.Protocol = k.Protocol;
    EXPECT_EQ(FlowTable::KeyHash(k), FlowTable::KeyHash(copy));
  }
  // Mixed families: an IPv4 client and an IPv6 server with the same low bytes differ from both.
  FiveTuple mixed = keys[0];
  mixed.ServerIP = keys[1].ServerIP;
  EXPECT_NE(FlowTable::KeyHash(mixed), FlowTable::KeyHash(keys[0]));
  EXPECT_NE(FlowTable::KeyHash(mixed), FlowTable::KeyHash(keys[1]));

  const std::uint64_t before = FlowTable::KeyHash(keys[0]);
  commons::KeyHasher::SetSecretForTest(3, 4);
  EXPECT_NE(FlowTable::KeyHash(keys[0]), before);

  // IPv6 clients solved so that the old hash of every five-tuple to one server was one value.
  FiveTuple base = MakeTuple(0, 0xc0000201, 40000, 443, 6, true);
  std::set<std::uint64_t> old_hashes, hashes, home_slots;
  for (std::uint32_t i = 0; i < 4000; ++i) {
    auto addr = testsupport::CraftedFlowClient(i, 40000);
    FiveTuple k = base;
    k.ClientIP = IPAddress::FromBytes(addr);
    auto [clo, chi] = k.ClientIP.Words();
    auto [slo, shi] = k.ServerIP.Words();
    old_hashes.insert(testsupport::UnkeyedFlowTableHash(testsupport::UnkeyedEndpointHash(clo, chi, 40000),
                                                        testsupport::UnkeyedEndpointHash(slo, shi, 443), 6));
    hashes.insert(FlowTable::KeyHash(k));
    home_slots.insert(FlowTable::KeyHash(k) & 8191);
  }
  EXPECT_EQ(old_hashes.size(), 1u) << "the fixture's keys really were one value under the old hash";
  EXPECT_EQ(hashes.size(), 4000u);
  EXPECT_GT(home_slots.size(), 3000u);  // about 3150 of 8192 for random keys
}

}  // namespace
