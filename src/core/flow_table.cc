#include "core/flow_table.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace core {

namespace {

constexpr std::size_t kMinCapacity = 16;

inline std::uint64_t Fmix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// One endpoint (address and port).
inline std::uint64_t EndpointHash(const commons::IPAddress& ip, std::uint16_t port) {
  const auto [lo, hi] = ip.Words();
  std::uint64_t tail = (std::uint64_t{port} << 8) | ip.len;
  return Fmix(lo * 0x9e3779b97f4a7c15ull ^ std::rotl(hi * 0xc2b2ae3d27d4eb4full, 29) ^ tail);
}

}  // namespace

FlowTable::FlowTable() { Rehash(kMinCapacity); }

std::uint64_t FlowTable::Hash(const commons::FiveTuple& key) {
  // Symmetric in the two endpoints, so that a key and its reverse share a probe run.
  std::uint64_t a = EndpointHash(key.ClientIP, key.ClientPort);
  std::uint64_t b = EndpointHash(key.ServerIP, key.ServerPort);
  std::uint64_t lo = std::min(a, b), hi = std::max(a, b);
  std::uint64_t h = Fmix(lo ^ std::rotl(hi, 31) ^ (std::uint64_t{key.Protocol} << 56));
  return h == 0 ? 1 : h;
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

FlowTable::FlowList* FlowTable::Find(const commons::FiveTuple& key) {
  Slot& s = slots_[Probe(key, Hash(key))];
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

void FlowTable::Erase(const commons::FiveTuple& key) {
  std::size_t i = Probe(key, Hash(key));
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
