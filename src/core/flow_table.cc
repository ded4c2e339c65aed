#include "core/flow_table.h"

#include <memory>
#include <new>
#include <utility>

#include "commons/fresh_blocks.h"
#include "commons/key_hasher.h"

namespace core {

namespace {

constexpr std::size_t kMinCapacity = 16;

}  // namespace

bool FlowTable::Slots::InHugePages(std::size_t n) { return n * sizeof(Slot) >= commons::kHugePageBytes; }

FlowTable::Slots::Slots(std::size_t n) : n_(n) {
  const std::size_t bytes = n * sizeof(Slot);
  at_ = static_cast<Slot*>(InHugePages(n) ? commons::MapHugePages(bytes) : ::operator new(bytes));
}

FlowTable::Slots::~Slots() {
  if (at_ == nullptr) return;
  std::destroy_n(at_, n_);
  if (InHugePages(n_)) {
    commons::UnmapHugePages(at_, n_ * sizeof(Slot));
  } else {
    ::operator delete(at_);
  }
}

void FlowTable::Slots::MakeEmpty(Slot* at, std::size_t n) { std::uninitialized_value_construct_n(at, n); }

FlowTable::FlowTable() { Rehash(kMinCapacity); }

std::uint64_t FlowTable::Hash(const commons::FiveTuple& key) {
  // Symmetric in the two endpoints, so that a key and its reverse share a probe run.
  commons::KeyHasher h;
  h.AddEitherWay(key);
  const std::uint64_t v = h.Finish();
  return v == 0 ? 1 : v;
}

FlowTable::Slots FlowTable::NewSlots(std::size_t capacity) {
  if (next_.Started()) {
    next_.Wait();
    Slots ready = std::move(next_.slots);
    if (ready.size() == capacity) return ready;
  }
  Slots fresh(capacity);
  Slots::MakeEmpty(fresh.data(), capacity);
  return fresh;
}

void FlowTable::Rehash(std::size_t new_capacity) {
  Slots old = std::move(slots_);
  slots_ = NewSlots(new_capacity);
  mask_ = new_capacity - 1;
  for (auto& s : old)
    if (s.hash != 0) slots_[EmptySlot(s.hash)] = std::move(s);
}

void FlowTable::GrowIfNeeded() {
  // Load factor at most 3/4: linear probing stays short with a mixed hash.
  if ((size_ + 1) * 4 > slots_.size() * 3) {
    // While the next array is still being made, the table fills on up to 13/16 (probe runs grow
    // longer, yet stay a few cache lines) rather than wait for it.
    if ((size_ + 1) * 16 <= slots_.size() * 13 && next_.Started() && !next_.Ready()) return;
    Rehash(slots_.size() * 2);
  } else if (slots_ahead_ && !next_.Started() && Slots::InHugePages(slots_.size()) &&
             (size_ + 1) * 16 > slots_.size() * 9) {
    // Past 9/16 of the slots the next array is made on another thread: on a capture of new
    // flows, making it (mostly the kernel's work on fresh pages) takes about as long as filling
    // the table on to its growth. A run that ends in between holds both arrays, as it would
    // for a moment had it grown: at most 128 bytes per key instead of 96 at a growth.
    next_.slots = Slots(slots_.size() * 2);
    next_.making = std::make_unique<NextSlots::Making>();
    NextSlots::Making* m = next_.making.get();
    m->loop.emplace("flowsift-slots", 1, 1, [m, at = next_.slots.data(), n = next_.slots.size()](std::size_t) {
      Slots::MakeEmpty(at, n);
      m->done.store(true, std::memory_order_release);
    });
  }
}

FlowTable::Slot* FlowTable::Insert(std::uint64_t h, std::size_t pos, FlowList list) {
  Slot& s = slots_[pos];
  s.hash = h;
  s.list = std::move(list);
  ++size_;
  return &s;
}

std::size_t FlowTable::EmptySlot(std::uint64_t h) const {
  std::size_t pos = h & mask_;
  while (slots_[pos].hash != 0) pos = (pos + 1) & mask_;
  return pos;
}

FlowTable::PairSlot FlowTable::FindPairOrInsert(const commons::FiveTuple& ft, std::uint64_t h) {
  GrowIfNeeded();
  PairSlot found = FindPair(ft, h);
  if (found.list != nullptr) return found;
  due_.needed = true;
  Slot* s = Insert(h, EmptySlot(h), FlowList::KeyOnly(ft));
  return {s->list.Key(), &s->list, 0};
}

FlowTable::PairSlot FlowTable::FindPair(const commons::FiveTuple& ft, std::uint64_t h) {
  commons::FiveTuple rev;
  rev.ClientIP = ft.ServerIP;
  rev.ServerIP = ft.ClientIP;
  rev.ClientPort = ft.ServerPort;
  rev.ServerPort = ft.ClientPort;
  rev.Protocol = ft.Protocol;
  for (std::size_t pos = h & mask_;; pos = (pos + 1) & mask_) {
    Slot& s = slots_[pos];
    if (s.hash == 0) return {nullptr, nullptr, 0};
    if (s.hash != h) continue;
    const commons::FiveTuple* key = s.list.Key();
    if (key == nullptr) continue;
    // The key itself is tested first: a five-tuple equal to its reverse is direction 0.
    if (*key == ft) return {key, &s.list, 0};
    if (*key == rev) return {key, &s.list, 1};
  }
}

FlowList& FlowTable::InsertWithFlow(std::uint64_t h, commons::FlowPtr first) {
  GrowIfNeeded();
  FlowList list;
  list.one_ = std::move(first);
  return Insert(h, EmptySlot(h), std::move(list))->list;
}

void FlowTable::Compact() {
  std::size_t live = 0;
  for (auto& s : slots_) {
    if (s.hash == 0) continue;
    if (s.list.empty()) {
      s.hash = 0;
      s.list = FlowList();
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
