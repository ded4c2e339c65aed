// The payload store: the kept transport payloads of packet lists, copied into large shared
// blocks, and the helper thread that keeps fresh blocks ready with their pages touched.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "commons/data.h"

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

// Kept payloads of a large capture fill gigabytes of shared blocks, each touched once: the
// kernel's first-touch work (zeroing and mapping every page) would otherwise cost the filling
// thread about as much as the copying. Once a thread has filled a few blocks, a helper
// thread keeps a few fresh blocks ready with their pages already touched. Small runs never
// start it. The helper and its state live until the process ends.
class SharedChunkSource {
 public:
  static SharedChunkSource& Get() {
    static SharedChunkSource* source = new SharedChunkSource();  // never destroyed, see above
    return *source;
  }

  PayloadChunk* Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!ready_.empty()) {
        PayloadChunk* c = ready_.back();
        ready_.pop_back();
        wake_.notify_one();
        return c;
      }
      if (!started_ && ++direct_ > kDirectBeforeHelper) {
        started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    return NewChunk(kSharedChunkBytes - sizeof(PayloadChunk));
  }

 private:
  // About 16 MiB of blocks ahead of the filling thread; a run that keeps less payload than
  // this in all never starts the helper.
  static constexpr std::size_t kReady = 4;
  static constexpr std::size_t kDirectBeforeHelper = 4;
  static constexpr std::size_t kPage = 4096;

  void Run() {
    pthread_setname_np(pthread_self(), "flowsift-pages");
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [this] { return ready_.size() < kReady; });
      }
      PayloadChunk* c = NewChunk(kSharedChunkBytes - sizeof(PayloadChunk));
      volatile std::uint8_t* bytes = c->bytes();
      for (std::size_t at = 0; at < c->size; at += kPage) bytes[at] = 0;
      std::lock_guard<std::mutex> lock(mu_);
      ready_.push_back(c);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<PayloadChunk*> ready_;
  std::size_t direct_ = 0;
  bool started_ = false;
};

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
    ReleaseChunks();
    std::vector<PacketInfo>::operator=(std::move(o));
    chunks_ = std::move(o.chunks_);
  }
  return *this;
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

Payload PacketList::KeepPayload(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0) return {};
  if (n > kOwnChunkAbove) {
    PayloadChunk* own = NewChunk(n);
    chunks_.push_back(own);
    std::memcpy(own->bytes(), bytes.data(), n);
    return Payload::View({own->bytes(), n});
  }
  ChunkCursor& cur = t_cursor;
  if (cur.chunk == nullptr || cur.chunk->size - cur.used < n) {
    if (cur.chunk != nullptr) Unref(cur.chunk);
    cur.chunk = SharedChunkSource::Get().Take();
    cur.used = 0;
  }
  PayloadChunk* c = cur.chunk;
  if (chunks_.empty() || chunks_.back() != c) {
    c->refs.fetch_add(1, std::memory_order_relaxed);
    chunks_.push_back(c);
  }
  std::uint8_t* dst = c->bytes() + cur.used;
  cur.used += n;
  std::memcpy(dst, bytes.data(), n);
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
