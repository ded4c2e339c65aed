#include "core/flow_table.h"

#include <tuple>
#include <utility>

namespace core {

namespace {

constexpr std::size_t kMinCapacity = 16;

}  // namespace

FlowTable::FlowTable() { Rehash(kMinCapacity); }

std::uint64_t FlowTable::Hash(const commons::FiveTuple& key) {
  // Symmetric in the two endpoints, so that a key and its reverse share a probe run: the two
  // endpoints go into the keyed hash in an order of their own (address words, then length and
  // port), whichever of them the key calls the client.
  const commons::IPAddress* a = &key.ClientIP;
  const commons::IPAddress* b = &key.ServerIP;
  std::uint64_t a_tail = (std::uint64_t{key.ClientPort} << 8) | a->len;
  std::uint64_t b_tail = (std::uint64_t{key.ServerPort} << 8) | b->len;
  auto aw = a->Words(), bw = b->Words();
  if (std::tie(bw.first, bw.second, b_tail) < std::tie(aw.first, aw.second, a_tail)) {
    std::swap(a, b);
    std::swap(aw, bw);
    std::swap(a_tail, b_tail);
  }
  commons::KeyHasher h;
  if (a->len == 4 && b->len == 4) {
    // Two IPv4 addresses share one word: one SipHash round less on the common key.
    h.Add(aw.first | (bw.first << 32));
  } else {
    h.Add(*a);
    h.Add(*b);
  }
  // The last word fixes the layout of the others (both lengths are in it).
  h.Add((a_tail << 40) | (b_tail << 16) | key.Protocol);
  const std::uint64_t v = h.Finish();
  return v == 0 ? 1 : v;
}

void FlowTable::Rehash(std::size_t new_capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_ = std::vector<Slot>(new_capacity);
  mask_ = new_capacity - 1;
  for (auto& s : old) {
    if (s.hash == 0) continue;
    std::size_t pos = s.hash & mask_;
    while (slots_[pos].hash != 0) pos = (pos + 1) & mask_;
    slots_[pos] = std::move(s);
  }
}

void FlowTable::GrowIfNeeded() {
  // Load factor at most 3/4: linear probing stays short with a mixed hash.
  if ((size_ + 1) * 4 > slots_.size() * 3) Rehash(slots_.size() * 2);
}

FlowTable::Slot* FlowTable::Insert(std::uint64_t h, std::size_t pos, const commons::FiveTuple& key) {
  Slot& s = slots_[pos];
  s.hash = h;
  s.key = key;
  s.list.clear();
  ++size_;
  return &s;
}

std::size_t FlowTable::Probe(const commons::FiveTuple& key, std::uint64_t h) const {
  std::size_t pos = h & mask_;
  while (slots_[pos].hash != 0 && !(slots_[pos].hash == h && slots_[pos].key == key)) pos = (pos + 1) & mask_;
  return pos;
}

FlowTable::FlowList* FlowTable::Find(const commons::FiveTuple& key, std::uint64_t h) {
  Slot& s = slots_[Probe(key, h)];
  return s.hash != 0 ? &s.list : nullptr;
}

FlowTable::FlowList& FlowTable::FindOrInsert(const commons::FiveTuple& key) {
  GrowIfNeeded();
  const std::uint64_t h = Hash(key);
  const std::size_t pos = Probe(key, h);
  if (slots_[pos].hash != 0) return slots_[pos].list;
  return Insert(h, pos, key)->list;
}

FlowTable::PairSlot FlowTable::FindPairOrInsert(const commons::FiveTuple& ft) {
  return FindPairOrInsert(ft, Hash(ft));
}

FlowTable::PairSlot FlowTable::FindPairOrInsert(const commons::FiveTuple& ft, std::uint64_t h) {
  GrowIfNeeded();
  commons::FiveTuple rev;
  rev.ClientIP = ft.ServerIP;
  rev.ServerIP = ft.ClientIP;
  rev.ClientPort = ft.ServerPort;
  rev.ServerPort = ft.ClientPort;
  rev.Protocol = ft.Protocol;
  std::size_t pos = h & mask_;
  for (;; pos = (pos + 1) & mask_) {
    Slot& s = slots_[pos];
    if (s.hash == 0) break;
    if (s.hash != h) continue;
    // The key itself is tested first: a five-tuple equal to its reverse is direction 0.
    if (s.key == ft) return {&s.key, &s.list, 0};
    if (s.key == rev) return {&s.key, &s.list, 1};
  }
  Slot* s = Insert(h, pos, ft);
  return {&s->key, &s->list, 0};
}

void FlowTable::Erase(const commons::FiveTuple& key, std::uint64_t h) {
  std::size_t i = Probe(key, h);
  if (slots_[i].hash == 0) return;
  // Backward-shift deletion: pull later members of the probe run into the hole so that no
  // lookup ever stops early at it.
  std::size_t j = i;
  for (;;) {
    j = (j + 1) & mask_;
    if (slots_[j].hash == 0) break;
    std::size_t home = slots_[j].hash & mask_;
    bool movable = (i <= j) ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
  }
  slots_[i].hash = 0;
  slots_[i].list.clear();
  slots_[i].list.shrink_to_fit();
  --size_;
}

void FlowTable::Compact() {
  std::size_t live = 0;
  for (auto& s : slots_) {
    if (s.hash == 0) continue;
    if (s.list.empty()) {
      s.hash = 0;
      s.list.shrink_to_fit();
    } else {
      ++live;
    }
  }
  size_ = live;
  std::size_t cap = kMinCapacity;
  while (cap < live * 2) cap *= 2;
  // Re-placing every survivor also repairs the probe runs that the removals broke.
  Rehash(cap);
}

}  // namespace core
