#include "commons/data.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <new>
#include <thread>

namespace commons {

namespace {

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void AppendDecimal(std::string& out, unsigned v) {
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendHex16(std::string& out, unsigned v) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, Outcome code) { return os << Text(code); }

std::ostream& operator<<(std::ostream& os, const SmallText& t) { return os << t.view(); }

IPAddress IPAddress::FromBytes(std::span<const std::uint8_t> raw) {
  IPAddress a;
  if (raw.size() == 4) {
    std::memcpy(a.bytes.data(), raw.data(), 4);
    a.len = 4;
  } else if (raw.size() == 16) {
    if (std::memcmp(raw.data(), kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
      std::memcpy(a.bytes.data(), raw.data() + 12, 4);
      a.len = 4;
    } else {
      std::memcpy(a.bytes.data(), raw.data(), 16);
      a.len = 16;
    }
  }
  return a;
}

void IPAddress::AppendTo(std::string& out) const {
  if (len == 4) {
    for (int i = 0; i < 4; ++i) {
      if (i) out.push_back('.');
      AppendDecimal(out, bytes[i]);
    }
    return;
  }
  if (len != 16) return;
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  // Longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.append("::");
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best_start + best_len) out.push_back(':');
    AppendHex16(out, groups[i]);
  }
}

std::string IPAddress::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

std::string FiveTuple::String() const {
  std::string s;
  s.reserve(64);
  ClientIP.AppendTo(s);
  s.push_back(':');
  AppendDecimal(s, ClientPort);
  s.append("->");
  ServerIP.AppendTo(s);
  s.push_back(':');
  AppendDecimal(s, ServerPort);
  s.append("->(Protocol: ");
  AppendDecimal(s, Protocol);
  s.push_back(')');
  return s;
}

KeyHasher::Secret KeyHasher::DrawSecret() {
  std::uint64_t k[2] = {0, 0};
  std::size_t got = 0;
  auto* out = reinterpret_cast<std::uint8_t*>(k);
  while (got < sizeof k) {
    ssize_t n = getrandom(out + got, sizeof k - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof k) {
    // No system random source (a kernel without getrandom): the clocks and the address that
    // address-space randomisation picked still differ from run to run.
    k[0] ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    k[1] ^= static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
            reinterpret_cast<std::uintptr_t>(&got);
  }
  return Secret{k[0], k[1]};
}

void KeyHasher::AddBytes(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    Add(w);
  }
  std::uint64_t tail = 0;
  if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  Add(tail | (std::uint64_t{bytes.size() & 0xff} << 56));
}

std::size_t FiveTupleHash::operator()(const FiveTuple& t) const noexcept {
  KeyHasher h;
  h.Add(t.ClientIP);
  h.Add(t.ServerIP);
  h.Add((std::uint64_t{t.ClientPort} << 48) | (std::uint64_t{t.ServerPort} << 32) |
        (std::uint64_t{t.Protocol} << 16) | (std::uint64_t{t.ClientIP.len} << 8) | t.ServerIP.len);
  return h.Finish();
}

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

Flow TakeForEarlySave(Flow& f) {
  Flow taken;
  static_cast<FlowFields&>(taken) = f;
  taken.Packets = std::exchange(f.Packets, std::make_unique<PacketList>());
  return taken;
}

}  // namespace commons
