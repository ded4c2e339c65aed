// The flow table: five-tuple key -> the key's flows, oldest first.
//
// An open-addressing hash map (linear probing, no tombstones) on the binary five-tuple.
// Every packet does one lookup here, so the table avoids per-key nodes and address texts.
// The hash is symmetric in the two endpoints: a five-tuple and its reverse land in the same
// probe run, so FindPair answers "the key itself, or else its reverse" in one walk. It is keyed
// with the process's random secret (commons::KeyHasher): the keys come from the capture, and
// keys that all share one hash would make every lookup walk the whole table.
//
// Lists are stable only until the next insertion or Compact(); flows themselves are heap
// records and never move.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "commons/data.h"

namespace core {

class FlowTable {
 public:
  using FlowList = std::vector<commons::FlowPtr>;

  FlowTable();
  FlowTable(FlowTable&&) noexcept = default;
  FlowTable& operator=(FlowTable&&) noexcept = default;

  // The key's list, or null when the key is absent.
  FlowList* Find(const commons::FiveTuple& key) { return Find(key, Hash(key)); }
  // The same with `h` == KeyHash(key) worked out beforehand.
  FlowList* Find(const commons::FiveTuple& key, std::uint64_t h);
  // The key's list, entered with an empty list when absent.
  FlowList& FindOrInsert(const commons::FiveTuple& key);

  struct PairSlot {
    const commons::FiveTuple* key;  // the stored key (table orientation)
    FlowList* list;
    std::uint8_t direction;  // 0: `ft` itself is the key, 1: its reverse is
  };
  // The entry of `ft` (direction 0), else of its reverse (direction 1), else a new entry for
  // `ft` with an empty list (direction 0). The table never holds a key and its reverse at the
  // same time, because a key is entered only when neither orientation is present.
  PairSlot FindPairOrInsert(const commons::FiveTuple& ft);
  // The same with `h` == KeyHash(ft) worked out beforehand (e.g. on another thread).
  PairSlot FindPairOrInsert(const commons::FiveTuple& ft, std::uint64_t h);

  // The table's hash of a key; equal for a key and its reverse, never 0.
  static std::uint64_t KeyHash(const commons::FiveTuple& key) { return Hash(key); }

  // Hints for a lookup of hash `h` that comes soon: PrefetchSlot asks for the key's home slot;
  // PrefetchFlow, once that slot is near, asks for the newest flow stored there. Neither
  // changes anything, and a hint for a key that is absent or elsewhere in its run costs only
  // the memory traffic.
  void PrefetchSlot(std::uint64_t h) const { __builtin_prefetch(&slots_[h & mask_]); }
  void PrefetchFlow(std::uint64_t h) const {
    const Slot& s = slots_[h & mask_];
    if (s.hash == h && !s.list.empty()) {
      const commons::Flow* f = s.list.back().get();
      __builtin_prefetch(f);
      __builtin_prefetch(reinterpret_cast<const char*>(f) + 64);
    }
  }

  void Erase(const commons::FiveTuple& key) { Erase(key, Hash(key)); }
  void Erase(const commons::FiveTuple& key, std::uint64_t h);
  // Drops every key whose list is empty and shrinks the slot array to fit what is left.
  void Compact();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  template <typename F>
  void ForEach(F&& f) {
    for (auto& s : slots_)
      if (s.hash != 0) f(static_cast<const commons::FiveTuple&>(s.key), s.list);
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0 marks an empty slot; stored hashes are never 0
    commons::FiveTuple key;
    FlowList list;
  };

  static std::uint64_t Hash(const commons::FiveTuple& key);
  void Rehash(std::size_t new_capacity);
  void GrowIfNeeded();
  Slot* Insert(std::uint64_t h, std::size_t pos, const commons::FiveTuple& key);
  // The slot holding `key` (hash `h`), or the empty slot that ends its probe run.
  std::size_t Probe(const commons::FiveTuple& key, std::uint64_t h) const;

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace core
