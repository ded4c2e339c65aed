// The payload store: the packet lists, and their kept transport payloads copied into large
// shared blocks.
#include "commons/packet_list.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "commons/fresh_blocks.h"

namespace commons {

Payload Payload::Copy(std::span<const std::uint8_t> bytes) {
  Payload p;
  if (bytes.empty()) return p;
  auto* block = new std::uint8_t[bytes.size()];
  std::memcpy(block, bytes.data(), bytes.size());
  p.data_ = block;
  p.size_ = static_cast<std::uint32_t>(bytes.size());
  p.owned_ = true;
  return p;
}

struct PayloadChunk {
  std::atomic<std::uint32_t> refs;
  std::size_t size;  // usable bytes after the header

  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

namespace {

// Shared blocks are large so that filling them costs few allocations; a payload larger than
// a sixteenth of one gets a block of its own, so that the unused rest of a block stays small.
constexpr std::size_t kSharedChunkBytes = std::size_t{4} << 20;
constexpr std::size_t kOwnChunkAbove = kSharedChunkBytes / 16;

PayloadChunk* NewChunk(std::size_t size) {
  void* mem = ::operator new(sizeof(PayloadChunk) + size);
  auto* c = new (mem) PayloadChunk{{1}, size};
  return c;
}

// A fresh shared block. Kept payloads of a large capture fill gigabytes of them, each touched
// once: their pages are touched ahead on a helper thread.
PayloadChunk* NewSharedChunk() {
  static FreshBlocks* source = new FreshBlocks("flowsift-pages", {kSharedChunkBytes, false, 4, 1});  // never destroyed
  return new (source->Take()) PayloadChunk{{1}, kSharedChunkBytes - sizeof(PayloadChunk)};
}

void Unref(PayloadChunk* c) {
  // Lists of one block are dropped on other threads (the saver): the last one frees it.
  if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    c->~PayloadChunk();
    ::operator delete(c);
  }
}

// The block the lists of this thread are filling; it holds its own reference while it is
// being filled.
struct ChunkCursor {
  PayloadChunk* chunk = nullptr;
  std::size_t used = 0;
  ~ChunkCursor() {
    if (chunk != nullptr) Unref(chunk);
  }
};
thread_local ChunkCursor t_cursor;

}  // namespace

PacketList& PacketList::operator=(PacketList&& o) noexcept {
  if (this != &o) {
    DropRecords();
    ReleaseChunks();
    TakeRecords(o);
  }
  return *this;
}

void PacketList::TakeRecords(PacketList& o) noexcept {
  if (o.heap_ != nullptr) {
    heap_ = std::exchange(o.heap_, nullptr);
    capacity_ = std::exchange(o.capacity_, 0);
  } else if (o.size_ == 1) {
    ::new (static_cast<void*>(InPlace())) PacketInfo(std::move(*o.InPlace()));
    o.InPlace()->~PacketInfo();
  }
  size_ = std::exchange(o.size_, 0);
  chunks_ = std::move(o.chunks_);
}

void PacketList::DropRecords() noexcept {
  PacketInfo* at = data();
  for (std::size_t i = 0; i < size_; ++i) at[i].~PacketInfo();
  size_ = 0;
  if (heap_ != nullptr) {
    ::operator delete(heap_);
    heap_ = nullptr;
    capacity_ = 0;
  }
}

void PacketList::Grow(std::size_t n) {
  const std::size_t cap = std::max(n, 2 * capacity());
  if (cap > std::numeric_limits<std::size_t>::max() / sizeof(PacketInfo))
    throw std::length_error("packet list too long");
  auto* fresh = static_cast<PacketInfo*>(::operator new(cap * sizeof(PacketInfo)));
  PacketInfo* old = data();
  for (std::size_t i = 0; i < size_; ++i) {
    ::new (static_cast<void*>(fresh + i)) PacketInfo(std::move(old[i]));
    old[i].~PacketInfo();
  }
  if (heap_ != nullptr) ::operator delete(heap_);
  heap_ = fresh;
  capacity_ = cap;
}

void PacketList::resize(std::size_t n) {
  if (n > capacity()) Grow(n);
  PacketInfo* at = data();
  for (std::size_t i = n; i < size_; ++i) at[i].~PacketInfo();
  for (std::size_t i = size_; i < n; ++i) ::new (static_cast<void*>(at + i)) PacketInfo();
  size_ = n;
}

void PacketList::ChunkRefs::push_back(PayloadChunk* c) {
  if (word_ == 0) {
    word_ = reinterpret_cast<std::uintptr_t>(c) | 1;
    return;
  }
  if (One()) {
    auto* many = new std::vector<PayloadChunk*>{Single()};
    word_ = reinterpret_cast<std::uintptr_t>(many);
  }
  Many()->push_back(c);
}

void PacketList::ReleaseChunks() {
  chunks_.TakeEach([](PayloadChunk* c) { Unref(c); });
}

Payload PacketList::KeepPayload(std::span<const std::uint8_t> bytes, PayloadCopies* copies) {
  const std::size_t n = bytes.size();
  if (n == 0) return {};
  if (n > kOwnChunkAbove) {
    PayloadChunk* own = NewChunk(n);
    chunks_.push_back(own);
    PayloadCopies::CopyOrList(copies, own->bytes(), bytes.data(), n);
    return Payload::View({own->bytes(), n});
  }
  ChunkCursor& cur = t_cursor;
  if (cur.chunk == nullptr || cur.chunk->size - cur.used < n) {
    if (cur.chunk != nullptr) Unref(cur.chunk);
    cur.chunk = NewSharedChunk();
    cur.used = 0;
  }
  PayloadChunk* c = cur.chunk;
  if (chunks_.empty() || chunks_.back() != c) {
    c->refs.fetch_add(1, std::memory_order_relaxed);
    chunks_.push_back(c);
  }
  std::uint8_t* dst = c->bytes() + cur.used;
  cur.used += n;
  PayloadCopies::CopyOrList(copies, dst, bytes.data(), n);
  return Payload::View({dst, n});
}

void PacketList::CompactPayloads() {
  if (chunks_.empty()) return;
  std::size_t total = 0;
  for (const PacketInfo& p : *this)
    if (!p.Transport_payload.owned()) total += p.Transport_payload.size();
  PayloadChunk* own = total != 0 ? NewChunk(total) : nullptr;
  std::size_t at = 0;
  for (PacketInfo& p : *this) {
    if (p.Transport_payload.owned() || p.Transport_payload.empty()) continue;
    const std::span<const std::uint8_t> old = p.Transport_payload.view();
    std::memcpy(own->bytes() + at, old.data(), old.size());
    p.Transport_payload = Payload::View({own->bytes() + at, old.size()});
    at += old.size();
  }
  ReleaseChunks();
  if (own != nullptr) chunks_.push_back(own);
}

}  // namespace commons
