// The flow table: five-tuple key -> the key's flows, oldest first.
//
// An open-addressing hash map (linear probing, no tombstones) on the binary five-tuple.
// Every packet does one lookup here, so the table avoids per-key nodes and address texts.
// The hash is symmetric in the two endpoints: a five-tuple and its reverse land in the same
// probe run, so FindPair answers "the key itself, or else its reverse" in one walk. It is keyed
// with the process's random secret (commons::KeyHasher): the keys come from the capture, and
// keys that all share one hash would make every lookup walk the whole table.
//
// A capture of many short flows holds one key per flow, so a slot is small: the hash and the
// key's list, which holds a single flow in place and reads the key from that flow (every flow
// carries the five-tuple it was created under). Only a key with no flow or several flows has a
// heap record with the key and a vector.
//
// Lists are stable only until the next insertion or Compact(); flows themselves are heap
// records and never move.
//
// Threads: a table belongs to the thread that makes the flows (the main thread), and no lock
// guards it: lookups, insertions, growth and Compact() run there only. Two pieces of work are
// lent to other threads, each under a hand-over that orders it with the owner:
// - the next slot array is made on a thread of its own (NextSlots) while the owner goes on with
//   the current one; the owner touches the new array only after waiting for that thread;
// - a clean-up's sweep gives disjoint ranges of slots to helper threads (SlotCount, ListAt,
//   ReadAheadOfSlot with the range's end) and joins them before the table is used again; each
//   changes only the lists and flows of its own range.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/stage.h"
#include "commons/flow.h"
#include "core/flow_list.h"

namespace core {

class FlowTable {
 public:
  using FlowList = core::FlowList;

  FlowTable();
  FlowTable(FlowTable&&) noexcept = default;
  FlowTable& operator=(FlowTable&&) noexcept = default;

  struct PairSlot {
    const commons::FiveTuple* key;  // the stored key (table orientation)
    FlowList* list;
    std::uint8_t direction;  // 0: `ft` itself is the key, 1: its reverse is
  };
  // The entry of `ft` (direction 0), else of its reverse (direction 1), else a new entry for
  // `ft` with an empty list (direction 0). The table never holds a key and its reverse at the
  // same time, because a key is entered only when neither orientation is present.
  // `h` == KeyHash(ft), worked out beforehand (e.g. on another thread).
  PairSlot FindPairOrInsert(const commons::FiveTuple& ft, std::uint64_t h);
  // FindPairOrInsert without the insertion: `list` is null when neither orientation is present.
  PairSlot FindPair(const commons::FiveTuple& ft, std::uint64_t h);
  // Enters the key of `first` (hash `h`, neither orientation present) with `first` as its
  // only flow; the key is read from the flow. Cheaper than inserting the key and then the flow.
  FlowList& InsertWithFlow(std::uint64_t h, commons::FlowPtr first);

  // The table's hash of a key; equal for a key and its reverse, never 0.
  static std::uint64_t KeyHash(const commons::FiveTuple& key) { return Hash(key); }

  // A hint for a lookup of hash `h` that comes soon: asks for the key's home slot without
  // waiting for it. Changes nothing.
  [[gnu::always_inline]] void PrefetchSlot(std::uint64_t h) const {
    // A slot may straddle two cache lines: the lookup reads its first, an insertion its last.
    const char* slot = reinterpret_cast<const char*>(&slots_[h & mask_]);
    __builtin_prefetch(slot);
    __builtin_prefetch(slot + sizeof(Slot) - 1);
  }

  // Drops every key whose list is empty and shrinks the slot array to fit what is left.
  void Compact();

  // Whether a large table makes its next slot array ahead of growth, on a thread of its own.
  void SetSlotsAhead(bool on) { slots_ahead_ = on; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // What an intermediate clean-up would act on before any flow idles out, gathered since the
  // last clean-up: the packet step and key insertions set it, CleanUp starts it afresh.
  struct CleanUpDue {
    // A flow closed by a split, a current list grown to the early-write size, or a key entered
    // without a flow (a clean-up removes it, and with it the orientation it fixed).
    bool needed = false;
    // No open flow starts before this.
    commons::Instant earliest_start = capture::kMaxInstant;
    // A current list grown to the early-write size: that clean-up writes packets early, and
    // those rows go before the rows of the flows it finishes.
    bool full_list = false;
  };
  CleanUpDue& cleanup_due() { return due_; }

  // The slots one by one, for a pass over every key that reads ahead of where it is:
  // ListAt(i) is the list of slot i (0 <= i < SlotCount()), or null for a slot without a key.
  std::size_t SlotCount() const { return slots_.size(); }
  FlowList* ListAt(std::size_t i) {
    Slot& s = slots_[i];
    return s.hash != 0 && s.list.Key() != nullptr ? &s.list : nullptr;
  }
  // A hint for such a pass, now at slot `i`: asks for the first flow record of a slot a few
  // slots on, and for the packet records of a nearer one (whose flow record has come by then).
  // Slot order is unrelated to the order in which flows were made, and so to where they lie in
  // memory: without the hint the pass waits for one read after the other. Changes nothing.
  // Always inlined: a function that only reads and prefetches counts as pure to the compiler,
  // which then drops a call to it that is not inlined early, hint and all.
  // Reads nothing at or past slot `end`: a pass over part of the slots may run beside a pass
  // over the next part, which changes those slots' lists.
  [[gnu::always_inline]] void ReadAheadOfSlot(std::size_t i, std::size_t end) {
    constexpr std::size_t kAhead = 32;
    if (i + kAhead < end) {
      if (const FlowList* ahead = ListAt(i + kAhead); ahead != nullptr && !ahead->empty()) {
        const char* flow = reinterpret_cast<const char*>(ahead->front().get());
        for (std::size_t at = 0; at < sizeof(commons::Flow); at += 64) __builtin_prefetch(flow + at);
      }
    }
    if (i + kAhead / 2 < end) {
      // The packet records, when they are not in the flow record.
      if (const FlowList* ahead = ListAt(i + kAhead / 2); ahead != nullptr && !ahead->empty())
        __builtin_prefetch(ahead->front()->Packets.data());
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0 marks an empty slot; stored hashes are never 0
    FlowList list;
  };
  // The slot array. A large one lies in huge pages: every packet reads one slot at a random
  // place, and with small pages nearly every such read also misses the address cache.
  class Slots {
   public:
    Slots() = default;
    // Room for `n` slots, made empty by MakeEmpty() (which may run on another thread, while
    // this object is not used) before any other use.
    explicit Slots(std::size_t n);
    Slots(Slots&& o) noexcept : at_(std::exchange(o.at_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    Slots& operator=(Slots&& o) noexcept {
      Slots(std::move(o)).swap(*this);
      return *this;
    }
    ~Slots();
    void swap(Slots& o) noexcept {
      std::swap(at_, o.at_);
      std::swap(n_, o.n_);
    }
    static void MakeEmpty(Slot* at, std::size_t n);
    // Whether an array of `n` slots is large enough to lie in huge pages.
    static bool InHugePages(std::size_t n);
    Slot* data() { return at_; }
    std::size_t size() const { return n_; }
    Slot& operator[](std::size_t i) { return at_[i]; }
    const Slot& operator[](std::size_t i) const { return at_[i]; }
    Slot* begin() { return at_; }
    Slot* end() { return at_ + n_; }

   private:
    Slot* at_ = nullptr;
    std::size_t n_ = 0;
  };

  static std::uint64_t Hash(const commons::FiveTuple& key);
  // Moves every key to a new slot array of `new_capacity` slots.
  void Rehash(std::size_t new_capacity);
  void GrowIfNeeded();
  // An empty slot array of `capacity` slots: the one made ready beforehand when it has that
  // size, else a new one.
  Slots NewSlots(std::size_t capacity);
  Slot* Insert(std::uint64_t h, std::size_t pos, FlowList list);
  // The first empty slot of the probe run of hash `h`: where a key of that hash is entered.
  std::size_t EmptySlot(std::uint64_t h) const;

  Slots slots_;
  // The next, twice as large slot array, made ready on another thread once the table nears
  // its growth: a large array is hundreds of megabytes of fresh pages, and the kernel's work
  // on their first touch would otherwise stall the packet path at every growth.
  // The array is mapped here, straight from the kernel (it is large enough for huge pages);
  // the other thread only makes its slots, and the array is not touched here until it is done.
  struct NextSlots {
    Slots slots;
    // The array being made, on a thread of its own (a parallel loop of one call).
    struct Making {
      std::atomic<bool> done{false};
      std::optional<base::ParallelLoop> loop;
    };
    std::unique_ptr<Making> making;
    NextSlots() = default;
    NextSlots(NextSlots&& o) noexcept = default;
    NextSlots& operator=(NextSlots&& o) noexcept {
      Wait();
      slots = std::move(o.slots);
      making = std::move(o.making);
      return *this;
    }
    ~NextSlots() { Wait(); }
    bool Started() const { return making != nullptr; }
    bool Ready() const { return making != nullptr && making->done.load(std::memory_order_acquire); }
    void Wait() {
      if (making != nullptr) making->loop->Finish();
      making.reset();
    }
  };
  NextSlots next_;
  bool slots_ahead_ = true;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  CleanUpDue due_;
};

}  // namespace core
