// The open-addressing flow table, used as the packet step and the clean-up use it, against a
// plain reference map; the key/reverse lookup; growth through slot arrays made ahead.
#include "core/flow_table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "commons/key_hasher.h"
#include "support/crafted_keys.h"
#include "support/key_secret.h"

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

std::uint64_t H(const FiveTuple& k) { return FlowTable::KeyHash(k); }

// A flow as the packet step makes it: it carries the key it is listed under.
commons::FlowPtr NewFlow(const FiveTuple& key, std::int64_t id) {
  auto f = std::make_unique<commons::Flow>();
  f->FiveTuple = key;
  f->FlowID = id;
  return f;
}

// The packet step's lookup: the key itself (direction 0), else its reverse (direction 1), else
// no list.
FlowTable::PairSlot Lookup(FlowTable& t, const FiveTuple& k) { return t.FindPair(k, H(k)); }

// The packet step on the first packet of a new key: the miss, then the key with its flow.
FlowTable::FlowList& Enter(FlowTable& t, const FiveTuple& k, std::int64_t id) {
  EXPECT_EQ(Lookup(t, k).list, nullptr);
  return t.InsertWithFlow(H(k), NewFlow(k, id));
}

// The lists as the clean-up's walk over the slots meets them.
std::vector<FlowTable::FlowList*> Walk(FlowTable& t) {
  std::vector<FlowTable::FlowList*> lists;
  for (std::size_t i = 0; i < t.SlotCount(); ++i)
    if (FlowTable::FlowList* l = t.ListAt(i)) lists.push_back(l);
  return lists;
}

TEST(FlowTable, PairLookupOrientation) {
  FlowTable t;
  FiveTuple a = MakeTuple(0x0a000001, 0x0a000002, 40000, 443, 6);
  EXPECT_EQ(H(a), H(Reverse(a))) << "both orientations share a probe run";
  FlowTable::FlowList& first = Enter(t, a, 0);
  EXPECT_FALSE(t.cleanup_due().needed) << "a key entered with its flow leaves the clean-up nothing";

  auto same = Lookup(t, a);
  EXPECT_EQ(same.direction, 0);
  EXPECT_EQ(same.list, &first);
  EXPECT_TRUE(*same.key == a);
  auto back = Lookup(t, Reverse(a));
  EXPECT_EQ(back.direction, 1);
  EXPECT_TRUE(*back.key == a) << "the reply goes to the key of the first packet";
  EXPECT_EQ(back.list, &first);
  // Entering goes the same way: a present orientation is found and nothing is entered.
  auto keyed = t.FindPairOrInsert(Reverse(a), H(a));
  EXPECT_EQ(keyed.direction, 1);
  EXPECT_EQ(keyed.list, &first);
  t.PrefetchSlot(H(a));  // hints only: the table is unchanged
  EXPECT_EQ(t.size(), 1u);
  EXPECT_FALSE(t.cleanup_due().needed);

  // Same addresses and ports, other protocol: another key, here entered without a flow.
  FiveTuple udp = a;
  udp.Protocol = 17;
  EXPECT_EQ(Lookup(t, udp).list, nullptr);
  auto entered = t.FindPairOrInsert(udp, H(udp));
  EXPECT_EQ(entered.direction, 0);
  EXPECT_TRUE(*entered.key == udp);
  EXPECT_TRUE(entered.list->empty());
  EXPECT_TRUE(t.cleanup_due().needed) << "a key without a flow is for the clean-up to remove";
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(Lookup(t, Reverse(udp)).list, entered.list);
  EXPECT_EQ(Lookup(t, Reverse(udp)).direction, 1);

  // A five-tuple that is its own reverse is always direction 0.
  FiveTuple self = MakeTuple(0x0a000009, 0x0a000009, 53, 53, 17);
  EXPECT_EQ(t.FindPairOrInsert(self, H(self)).direction, 0);
  EXPECT_EQ(t.FindPairOrInsert(self, H(self)).direction, 0);
  EXPECT_EQ(Lookup(t, self).direction, 0);
  EXPECT_EQ(t.size(), 3u);
}

TEST(FlowTable, IPv4AndIPv6KeysDiffer) {
  FlowTable t;
  FiveTuple v4 = MakeTuple(1, 2, 3, 4, 17);
  FiveTuple v6 = MakeTuple(1, 2, 3, 4, 17, true);
  Enter(t, v4, 4);
  EXPECT_EQ(Lookup(t, v6).list, nullptr);
  Enter(t, v6, 6);
  EXPECT_EQ(t.size(), 2u);
  ASSERT_NE(Lookup(t, v4).list, nullptr);
  ASSERT_NE(Lookup(t, v6).list, nullptr);
  EXPECT_EQ(Lookup(t, v4).list->front()->FlowID, 4);
  EXPECT_EQ(Lookup(t, v6).list->front()->FlowID, 6);
}

// Random packets (lookups, keys entered with a flow or without, flows added to present keys),
// flows taken off the ends of lists and compactions, as the packet step and the clean-up use the
// table, agree with std::map throughout, across growth and the wrap of probe runs.
TEST(FlowTable, MatchesReferenceMapUnderChurn) {
  FlowTable t;
  auto keyof = [](const FiveTuple& k) {
    return std::make_tuple(k.ClientIP.String(), k.ServerIP.String(), k.ClientPort, k.ServerPort, k.Protocol);
  };
  struct Entry {
    FiveTuple key;
    std::vector<std::int64_t> ids;  // its flows, oldest first
  };
  std::map<decltype(keyof(FiveTuple{})), Entry> ref;  // by the key's orientation in the table
  // The table holds exactly the reference's keys, each in a slot of its own, with its flows.
  auto matches = [&] {
    const std::vector<FlowTable::FlowList*> walked = Walk(t);
    ASSERT_EQ(walked.size(), ref.size());
    const std::set<FlowTable::FlowList*> lists(walked.begin(), walked.end());
    std::set<FlowTable::FlowList*> found;
    for (const auto& [_, e] : ref) {
      auto slot = Lookup(t, e.key);
      ASSERT_NE(slot.list, nullptr) << e.key.String();
      ASSERT_EQ(slot.direction, 0);
      ASSERT_TRUE(lists.contains(slot.list));
      ASSERT_TRUE(found.insert(slot.list).second) << "two keys share a list";
      ASSERT_EQ(slot.list->size(), e.ids.size());
      for (std::size_t i = 0; i < e.ids.size(); ++i) ASSERT_EQ((*slot.list)[i]->FlowID, e.ids[i]);
    }
  };
  std::mt19937 rng(7);
  std::int64_t next_id = 0;
  for (int step = 0; step < 60000; ++step) {
    // A small address space so that reverses and repeats are common.
    FiveTuple k = MakeTuple(rng() % 40, rng() % 40, rng() % 4, rng() % 4, (rng() & 1) ? 6 : 17, rng() % 5 == 0);
    auto r = ref.find(keyof(k));
    if (r == ref.end()) r = ref.find(keyof(Reverse(k)));
    const int op = rng() % 10;
    if (r == ref.end()) {
      ASSERT_EQ(Lookup(t, k).list, nullptr);
      if (op < 7) {
        t.InsertWithFlow(H(k), NewFlow(k, next_id));
        ref[keyof(k)] = {k, {next_id++}};
      } else {
        auto slot = t.FindPairOrInsert(k, H(k));
        ASSERT_EQ(slot.direction, 0);
        ASSERT_TRUE(slot.list->empty());
        ref[keyof(k)] = {k, {}};
      }
    } else {
      auto slot = Lookup(t, k);
      ASSERT_NE(slot.list, nullptr);
      ASSERT_TRUE(*slot.key == r->second.key);
      ASSERT_EQ(slot.direction, *slot.key == k ? 0 : 1);
      std::vector<std::int64_t>& ids = r->second.ids;
      ASSERT_EQ(slot.list->size(), ids.size());
      if (op < 5) {
        slot.list->push_back(NewFlow(*slot.key, next_id));
        ids.push_back(next_id++);
      } else if (op < 8) {
        const std::size_t keep = rng() % (ids.size() + 1);
        slot.list->resize(keep);
        ids.resize(keep);
      }
    }
    ASSERT_EQ(t.size(), ref.size());
    if (step % 2000 == 1999) {
      ASSERT_NO_FATAL_FAILURE(matches());
      t.Compact();
      std::erase_if(ref, [](const auto& kv) { return kv.second.ids.empty(); });
      ASSERT_NO_FATAL_FAILURE(matches());
    }
  }
  matches();
}

// Keys that all share one full 64-bit hash (as a capture crafted against a known hash would
// give them) fall into one probe run: each must still be found by itself and by its reverse,
// whether its list holds one flow, several or none, and come through Compact.
TEST(FlowTable, KeysSharingOneHashStillFindTheirFlows) {
  constexpr std::uint64_t kSame = 0x0123456789abcdefull;
  constexpr std::uint32_t kKeys = 1500;
  FlowTable t;
  auto key = [](std::uint32_t i) { return MakeTuple(0x0a000000 + i, 0xc0000201, 40000 + i % 7, 443, 6, i % 3 == 0); };
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    ASSERT_EQ(t.FindPair(key(i), kSame).list, nullptr) << i;
    if (i % 2 == 0) {
      t.InsertWithFlow(kSame, NewFlow(key(i), i));
    } else {
      // Entered without a flow first (its list then keeps the key apart from the flows).
      auto slot = t.FindPairOrInsert(key(i), kSame);
      ASSERT_EQ(slot.direction, 0);
      ASSERT_TRUE(slot.list->empty()) << i;
      slot.list->push_back(NewFlow(key(i), i));
    }
  }
  ASSERT_EQ(t.size(), kKeys);
  enum State { kAbsent, kEmpty, kOne, kTwo };
  auto check = [&](std::uint32_t i, State want) {
    auto slot = t.FindPair(key(i), kSame);
    auto back = t.FindPair(Reverse(key(i)), kSame);
    if (want == kAbsent) {
      EXPECT_EQ(slot.list, nullptr) << i;
      EXPECT_EQ(back.list, nullptr) << i;
      return;
    }
    ASSERT_NE(slot.list, nullptr) << i;
    EXPECT_EQ(slot.direction, 0);
    EXPECT_TRUE(*slot.key == key(i));
    const std::vector<std::int64_t> ids = want == kEmpty ? std::vector<std::int64_t>{}
                                          : want == kOne ? std::vector<std::int64_t>{i}
                                                         : std::vector<std::int64_t>{i, i + kKeys};
    ASSERT_EQ(slot.list->size(), ids.size()) << i;
    for (std::size_t n = 0; n < ids.size(); ++n) EXPECT_EQ((*slot.list)[n]->FlowID, ids[n]) << i;
    EXPECT_EQ(back.direction, 1) << i;
    EXPECT_EQ(back.list, slot.list);
    EXPECT_TRUE(*back.key == key(i));
  };
  for (std::uint32_t i = 0; i < kKeys; ++i) check(i, kOne);
  // Lists emptied and grown all along the run: each key stays findable however its list holds it.
  for (std::uint32_t i = 0; i < kKeys; i += 3) t.FindPair(key(i), kSame).list->clear();
  for (std::uint32_t i = 1; i < kKeys; i += 3) t.FindPair(key(i), kSame).list->push_back(NewFlow(key(i), i + kKeys));
  for (std::uint32_t i = 0; i < kKeys; ++i) check(i, i % 3 == 0 ? kEmpty : i % 3 == 1 ? kTwo : kOne);
  t.Compact();
  EXPECT_EQ(t.size(), kKeys / 3 * 2);
  for (std::uint32_t i = 0; i < kKeys; ++i) check(i, i % 3 == 0 ? kAbsent : i % 3 == 1 ? kTwo : kOne);
  EXPECT_EQ(t.size(), kKeys / 3 * 2) << "lookups enter nothing";
}

TEST(FlowTable, CompactDropsEmptyListsAndKeepsFlows) {
  FlowTable t;
  auto key = [](std::uint32_t i) { return MakeTuple(i, i + 1, 1000, 443, 6); };
  for (std::uint32_t i = 0; i < 5000; ++i) {
    auto slot = t.FindPairOrInsert(key(i), H(key(i)));
    if (i % 2) slot.list->push_back(NewFlow(key(i), i));
  }
  t.Compact();
  EXPECT_EQ(t.size(), 2500u);
  EXPECT_EQ(Walk(t).size(), 2500u);
  for (std::uint32_t i = 0; i < 5000; ++i) {
    FlowTable::FlowList* l = Lookup(t, key(i)).list;
    if (i % 2) {
      ASSERT_NE(l, nullptr);
      EXPECT_EQ(l->front()->FlowID, i);
    } else {
      EXPECT_EQ(l, nullptr);
    }
  }
}

// A table grown through several slot arrays, the larger ones made ahead on another thread, used
// as the packet step uses it all along: while the next array is being made, every key entered so
// far is found (by itself or by its reverse) and new keys go in; after each switch to a new array
// every key lies in exactly one slot and keeps its own flow.
TEST(FlowTable, KeepsEveryKeyWhileItsNextArrayIsMadeAndAfterEachSwitch) {
  constexpr std::uint32_t kKeys = 420000;
  auto key = [](std::uint32_t i) {
    return MakeTuple(0x0a000000 + i, 0xc0000201, static_cast<std::uint16_t>(1024 + i % 50000), 443, 6, i % 7 == 0);
  };
  FlowTable t;
  auto all_found = [&](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      auto slot = Lookup(t, i % 2 ? Reverse(key(i)) : key(i));
      ASSERT_NE(slot.list, nullptr) << i << " of " << n;
      ASSERT_EQ(slot.direction, i % 2);
      ASSERT_EQ(slot.list->front()->FlowID, i);
    }
  };
  auto each_once = [&](std::uint32_t n) {
    std::vector<int> seen(n);
    const std::vector<FlowTable::FlowList*> walked = Walk(t);
    ASSERT_EQ(walked.size(), n);
    for (const FlowTable::FlowList* l : walked) {
      ASSERT_EQ(l->size(), 1u);
      ASSERT_LT(l->front()->FlowID, n);
      ++seen[l->front()->FlowID];
    }
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1) << i;
  };
  std::size_t slots = t.SlotCount();
  int switches = 0;
  std::uint32_t read_at = 0;  // the size at which the table is next read whole
  for (std::uint32_t i = 0; i < kKeys; ++i) {
    if (i % 3 == 0) {
      t.FindPairOrInsert(key(i), H(key(i))).list->push_back(NewFlow(key(i), i));
    } else {
      Enter(t, key(i), i);
    }
    FlowTable::FlowList* entered = Lookup(t, Reverse(key(i))).list;
    ASSERT_NE(entered, nullptr) << i;
    ASSERT_EQ(entered->front()->FlowID, i);
    const std::uint32_t n = i + 1;
    if (t.SlotCount() != slots) {
      slots = t.SlotCount();
      ++switches;
      ASSERT_NO_FATAL_FAILURE(each_once(n));
      ASSERT_NO_FATAL_FAILURE(all_found(n));
      read_at = 0;
    } else if (n * 16 > slots * 9 && n >= read_at) {
      // Past 9/16 of the slots a large table has its next array made: read it whole as soon as
      // that starts, and again now and then until the switch.
      ASSERT_NO_FATAL_FAILURE(all_found(n));
      read_at = n + 16384;
    }
  }
  EXPECT_GE(switches, 14) << "grown from 16 slots past 2^17, 2^18 and 2^19";
  each_once(kKeys);
  all_found(kKeys);
}

// A table dropped, replaced or compacted while its next array is being made waits for that array
// and goes on working: a table moved into grows into the array its source asked for, and a
// compaction (as an intermediate clean-up makes) keeps the keys that hold flows and grows again.
TEST(FlowTable, DroppedReplacedOrCompactedWhileTheNextArrayIsMade) {
  // A little past the point where a table of 2^17 slots asks for its next array (9/16 of them).
  constexpr std::uint32_t kKeys = 90000;
  auto key = [](std::uint32_t i) { return MakeTuple(i, i, 1, 2, 17); };
  auto fill = [&](FlowTable& u, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) Enter(u, key(i), i);
  };
  auto found = [&](FlowTable& u, std::uint32_t from, std::uint32_t to, std::uint32_t step) {
    for (std::uint32_t i = from; i < to; i += step) {
      FlowTable::FlowList* l = Lookup(u, key(i)).list;
      ASSERT_NE(l, nullptr) << i;
      ASSERT_EQ(l->front()->FlowID, i);
    }
  };
  {
    FlowTable u;
    fill(u, 0, kKeys);
    u = FlowTable();
    EXPECT_TRUE(u.empty());
    EXPECT_EQ(Lookup(u, key(0)).list, nullptr);
    fill(u, 0, 10);
    found(u, 0, 10, 1);
  }
  {
    FlowTable t;
    fill(t, 0, 10);
    {
      FlowTable u;
      fill(u, 0, kKeys);
      t = std::move(u);
    }
    ASSERT_EQ(t.size(), kKeys);
    const std::size_t slots = t.SlotCount();
    fill(t, kKeys, 2 * kKeys);
    EXPECT_GT(t.SlotCount(), slots);
    ASSERT_NO_FATAL_FAILURE(found(t, 0, 2 * kKeys, 1));
    EXPECT_EQ(Walk(t).size(), 2 * kKeys);
  }
  {
    FlowTable u;
    fill(u, 0, kKeys);
    for (std::uint32_t i = 0; i < kKeys; i += 2) Lookup(u, key(i)).list->clear();
    u.Compact();
    EXPECT_EQ(u.size(), kKeys / 2);
    for (std::uint32_t i = 0; i < kKeys; i += 2) ASSERT_EQ(Lookup(u, key(i)).list, nullptr) << i;
    ASSERT_NO_FATAL_FAILURE(found(u, 1, kKeys, 2));
    fill(u, kKeys, 3 * kKeys);
    ASSERT_NO_FATAL_FAILURE(found(u, 1, kKeys, 2));
    ASSERT_NO_FATAL_FAILURE(found(u, kKeys, 3 * kKeys, 1));
    EXPECT_EQ(Walk(u).size(), kKeys / 2 + 2 * kKeys);
  }
  {
    FlowTable u;
    fill(u, 0, kKeys);
  }  // dropped while the array is made: its destructor waits for it
}

// The table's own hash: equal for a key and its reverse, the same for equal keys however they
// were built, different under another secret, and not fooled by keys that were all one value
// under the old unkeyed hash.
TEST(FlowTable, KeyHashIsSymmetricKeyedAndSpreadsCraftedKeys) {
  testsupport::SetHashSecret(1, 2);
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
  testsupport::SetHashSecret(3, 4);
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
