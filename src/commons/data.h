// Records shared by the whole run: five-tuple, packet record, flow, carry record, save job.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture/instant.h"
#include "commons/constants.h"
#include "commons/small_text.h"
#include "commons/sni_reason.h"

namespace commons {

using capture::Duration;
using capture::Instant;
using capture::kZeroInstant;

// An IP address kept binary. IPv4-mapped IPv6 addresses are folded to IPv4 when built, so
// two addresses are equal exactly when their texts are equal. len 0 is the empty address.
struct IPAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t len = 0;  // 0, 4 or 16

  // Builds from 4 or 16 raw bytes (other sizes give the empty address).
  static IPAddress FromBytes(std::span<const std::uint8_t> raw);
  // Dotted quad for IPv4, RFC 5952 text for IPv6, "" for the empty address.
  std::string String() const;
  // Appends String() to `out` without a temporary.
  void AppendTo(std::string& out) const;

  // Every packet compares addresses in the flow-table lookup: the two real lengths are
  // compared word-wise inline instead of through a library call.
  bool operator==(const IPAddress& o) const {
    if (len != o.len) return false;
    if (len == 4) {
      std::uint32_t a, b;
      std::memcpy(&a, bytes.data(), 4);
      std::memcpy(&b, o.bytes.data(), 4);
      return a == b;
    }
    if (len == 16) {
      std::uint64_t a[2], b[2];
      std::memcpy(a, bytes.data(), 16);
      std::memcpy(b, o.bytes.data(), 16);
      return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
    }
    return std::memcmp(bytes.data(), o.bytes.data(), len) == 0;
  }

  // The significant bytes as two words for hashing (zero past the length, so whatever lies
  // there cannot split equal addresses).
  std::pair<std::uint64_t, std::uint64_t> Words() const {
    std::uint64_t lo = 0, hi = 0;
    if (len == 4) {
      std::uint32_t v;
      std::memcpy(&v, bytes.data(), 4);
      lo = v;
    } else if (len == 16) {
      std::memcpy(&lo, bytes.data(), 8);
      std::memcpy(&hi, bytes.data() + 8, 8);
    }
    return {lo, hi};
  }
};

struct FiveTuple {
  IPAddress ClientIP;
  IPAddress ServerIP;
  std::uint16_t ClientPort = 0;
  std::uint16_t ServerPort = 0;
  std::uint8_t Protocol = 0;

  // "%s:%d->%s:%d->(Protocol: %d)" with client address, client port, server address,
  // server port and protocol.
  std::string String() const;
  bool operator==(const FiveTuple& o) const {
    return ClientPort == o.ClientPort && ServerPort == o.ServerPort && Protocol == o.Protocol &&
           ClientIP == o.ClientIP && ServerIP == o.ServerIP;
  }
};

// Keyed hashing for every table whose keys come from the capture (flow table, carry map, DNS
// query tracker, QUIC connection-ID index). An unkeyed hash can be inverted or searched for
// keys that all share one value, and a capture of such keys turns every lookup into a walk of
// the whole table. SipHash-1-3 with a secret drawn at random once per process leaves an
// attacker nothing to aim at: without the secret, colliding keys are as rare as for random keys.
//
// The hashed message is the sequence of words added (little-endian), exactly as SipHash reads
// its input. Callers lay their keys out so that two different keys never give the same word
// sequence (the address lengths go into the last word, which fixes the layout of the others).
class KeyHasher {
 public:
  KeyHasher() {
    const Secret& k = secret();
    v0_ = k.k0 ^ 0x736f6d6570736575ull;
    v1_ = k.k1 ^ 0x646f72616e646f6dull;
    v2_ = k.k0 ^ 0x6c7967656e657261ull;
    v3_ = k.k1 ^ 0x7465646279746573ull;
  }
  void Add(std::uint64_t word) {
    v3_ ^= word;
    Round();
    v0_ ^= word;
    ++words_;
  }
  // The address's significant words: one for IPv4 (and the empty address), two for IPv6.
  void Add(const IPAddress& ip) {
    const auto [lo, hi] = ip.Words();
    Add(lo);
    if (ip.len == 16) Add(hi);
  }
  // A byte string of any length: whole words, then one word with the tail bytes and the
  // length, so that strings of different lengths never give the same word sequence.
  void AddBytes(std::span<const std::uint8_t> bytes);
  std::uint64_t Finish() const {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const std::uint64_t b = words_ << 59;  // SipHash's last block: the byte length mod 256
    v3 ^= b;
    SipRound(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }

  // Installs a fixed secret for the rest of the process so that a test sees the same hashes
  // in every run. The program itself never calls this: it keeps the secret drawn at start.
  static void SetSecretForTest(std::uint64_t k0, std::uint64_t k1) { mutable_secret() = {k0, k1}; }

 private:
  struct Secret {
    std::uint64_t k0, k1;
  };
  // Drawn from the system's random source the first time any key is hashed; after that only
  // read, from any thread (function-local statics are initialised once, thread-safely). Inline,
  // so that a hash costs a flag test rather than a call.
  static Secret& mutable_secret() {
    static Secret s = DrawSecret();
    return s;
  }
  static Secret DrawSecret();
  static const Secret& secret() { return mutable_secret(); }

  static std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void Round() { SipRound(v0_, v1_, v2_, v3_); }
  static void SipRound(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t words_ = 0;
};

struct FiveTupleHash {
  std::size_t operator()(const FiveTuple& t) const noexcept;
};

// A packet's kept transport payload: a pointer and a length. In a run the bytes lie in blocks
// shared by the packet lists (see PacketList::KeepPayload), so a kept payload costs no heap
// block of its own; Copy() makes one that owns a heap copy instead, for records built outside
// a list. Move-only.
class Payload {
 public:
  Payload() = default;
  // An owning copy of `bytes`.
  static Payload Copy(std::span<const std::uint8_t> bytes);
  // A view of bytes that someone else keeps alive for as long as this payload is used.
  static Payload View(std::span<const std::uint8_t> bytes) {
    Payload p;
    p.data_ = bytes.data();
    p.size_ = static_cast<std::uint32_t>(bytes.size());
    return p;
  }
  Payload(Payload&& o) noexcept : data_(o.data_), size_(o.size_), owned_(o.owned_) { o.Forget(); }
  Payload& operator=(Payload&& o) noexcept {
    if (this != &o) {
      Release();
      data_ = o.data_;
      size_ = o.size_;
      owned_ = o.owned_;
      o.Forget();
    }
    return *this;
  }
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;
  ~Payload() { Release(); }

  std::span<const std::uint8_t> view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // True for a payload made by Copy(), which frees its bytes itself.
  bool owned() const { return owned_; }

 private:
  void Forget() {
    data_ = nullptr;
    size_ = 0;
    owned_ = false;
  }
  void Release() {
    if (owned_) delete[] data_;
    Forget();
  }
  const std::uint8_t* data_ = nullptr;
  std::uint32_t size_ = 0;
  bool owned_ = false;
};

// One packet of a flow. Fields ordered so that the record stays at 40 bytes.
struct PacketInfo {
  std::int64_t PacketLength = 0;  // captured length
  Instant Timestamp = kZeroInstant;
  Payload Transport_payload;   // kept only for the first packets of a packet list
  std::uint32_t TCP_SEQ = 0;   // 0 for UDP
  std::uint8_t Direction = 0;  // 0: in the key's orientation, 1: reverse
};

// A reference-counted block of kept payload bytes (defined in payload_store.cc).
struct PayloadChunk;

// A flow's packet list, held in the flow record. An early save takes the list gathered so far
// and the flow goes on with a fresh one (TakeForEarlySave), so no list is ever shared.
//
// A vector of records that holds its first record in place: a capture of many short flows
// holds millions of one-packet lists, and each then costs no heap block of its own (nor a
// read of one when the flow is dropped). Records move when the list grows or moves.
//
// Payloads kept through KeepPayload (payload_store.cc) are copied into large blocks that the
// lists of one thread fill one after the other; each list holds a reference on the blocks its
// payloads lie in, and a block is freed with the last list that refers to it. This spares a heap block
// per payload on the per-packet path and a free per payload when the saver drops the list.
class PacketList {
 public:
  PacketList() = default;
  PacketList(PacketList&& o) noexcept { TakeRecords(o); }
  PacketList& operator=(PacketList&& o) noexcept;
  PacketList(const PacketList&) = delete;
  PacketList& operator=(const PacketList&) = delete;
  ~PacketList() {
    DropRecords();
    ReleaseChunks();
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  PacketInfo* data() { return heap_ != nullptr ? heap_ : InPlace(); }
  const PacketInfo* data() const { return heap_ != nullptr ? heap_ : InPlace(); }
  PacketInfo* begin() { return data(); }
  PacketInfo* end() { return data() + size_; }
  const PacketInfo* begin() const { return data(); }
  const PacketInfo* end() const { return data() + size_; }
  PacketInfo& operator[](std::size_t i) { return data()[i]; }
  const PacketInfo& operator[](std::size_t i) const { return data()[i]; }
  PacketInfo& front() { return data()[0]; }
  const PacketInfo& front() const { return data()[0]; }
  PacketInfo& back() { return data()[size_ - 1]; }
  const PacketInfo& back() const { return data()[size_ - 1]; }

  PacketInfo& emplace_back() {
    if (size_ == capacity()) Grow(size_ + 1);
    return *::new (static_cast<void*>(data() + size_++)) PacketInfo();
  }
  void push_back(PacketInfo&& p) { emplace_back() = std::move(p); }
  void reserve(std::size_t n) {
    if (n > capacity()) Grow(n);
  }
  // Default records are added, or the last ones dropped.
  void resize(std::size_t n);
  void clear() { resize(0); }

  // A payload viewing a copy of `bytes` that lives as long as this list (empty for no bytes).
  Payload KeepPayload(std::span<const std::uint8_t> bytes);
  // Moves the bytes of the payloads kept so far into one block of this list's own, so that a
  // list that stays open for long keeps no shared block alive.
  void CompactPayloads();

 private:
  // The blocks this list holds a reference on, in one word: most lists refer to none or one
  // block, and every flow has a list. Two or more live in a heap array.
  class ChunkRefs {
   public:
    ChunkRefs() = default;
    ChunkRefs(ChunkRefs&& o) noexcept : word_(o.word_) { o.word_ = 0; }
    ChunkRefs& operator=(ChunkRefs&& o) noexcept {
      if (this != &o) {
        clear();
        word_ = o.word_;
        o.word_ = 0;
      }
      return *this;
    }
    ~ChunkRefs() { clear(); }

    bool empty() const { return word_ == 0; }
    PayloadChunk* back() const { return One() ? Single() : Many()->back(); }
    void push_back(PayloadChunk* c);
    // Calls `f` on every block, then forgets them (the references are the caller's to drop).
    template <typename F>
    void TakeEach(F&& f) {
      if (One()) {
        f(Single());
      } else if (word_ != 0) {
        for (PayloadChunk* c : *Many()) f(c);
      }
      clear();
    }

   private:
    // Blocks are allocated with at least 2-byte alignment, so a tag in the lowest bit marks
    // the single-block case.
    bool One() const { return (word_ & 1) != 0; }
    PayloadChunk* Single() const { return reinterpret_cast<PayloadChunk*>(word_ & ~std::uintptr_t{1}); }
    std::vector<PayloadChunk*>* Many() const { return reinterpret_cast<std::vector<PayloadChunk*>*>(word_); }
    void clear() {
      if (!One()) delete Many();
      word_ = 0;
    }
    std::uintptr_t word_ = 0;
  };

  std::size_t capacity() const { return heap_ != nullptr ? capacity_ : 1; }
  PacketInfo* InPlace() { return std::launder(reinterpret_cast<PacketInfo*>(in_place_)); }
  const PacketInfo* InPlace() const { return std::launder(reinterpret_cast<const PacketInfo*>(in_place_)); }
  // Room for at least `n` records and at least twice the present room; the records move there.
  void Grow(std::size_t n);
  // Takes `o`'s records and blocks; `o` is left empty. This list holds none beforehand.
  void TakeRecords(PacketList& o) noexcept;
  // Ends every record and frees the heap array; the blocks stay referenced.
  void DropRecords() noexcept;
  void ReleaseChunks();

  PacketInfo* heap_ = nullptr;  // the records once there are more than one
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // of heap_
  ChunkRefs chunks_;
  alignas(PacketInfo) unsigned char in_place_[sizeof(PacketInfo)];
};

// A selection of packet records handed to an extractor (records are looked at, never copied).
using PacketRefs = std::vector<const PacketInfo*>;
using PacketView = std::span<const PacketInfo* const>;

// What a flow is besides its packets (see Flow).
struct FlowFields {
  std::int64_t FlowID = 0;
  commons::FiveTuple FiveTuple;  // equal to the table key the flow was created under
  Instant StartTime = kZeroInstant;
  Instant EndTime = kZeroInstant;
  SmallText SNI = kSniUnexamined;
  SmallText ALPN;
  bool Closed = false;
  SNIReason Reason = SNIReason::kNone;
  bool HasClientSeq = false;
  SplitCause SplitReason = SplitCause::kFirst;
  std::uint32_t ImplausibleTsSkipped = 0;
  ChFailure ChParseFailureDetail = ChFailure::kNone;
  SniSuccess SniSuccessDetail = SniSuccess::kNone;
  bool SawSyn = false;
  bool SawFin = false;
  bool SawRst = false;
  bool PriorClosed = false;
  bool FreshSyn = false;
  bool Continuation = false;
  bool SawClientHello = false;
  std::uint32_t FirstChSeq = 0;
  std::uint32_t FirstClientSeq = 0;
  std::uint32_t LastClientSeq = 0;
};

// A capture of many short flows holds millions of these at once, most with a single packet:
// the fields are ordered so that they leave no holes, the outcome fields are one-byte codes,
// the names are one word each, and the packet list holds its first record in place, so that
// such a flow is one heap block.
struct Flow final : FlowFields {
  PacketList Packets;

  // Implemented with the per-flow SNI step (flowOps).
  void Get_Set_SNI();

  // Heap records of flows come from a pool of their own (flow_pool.cc); a record may be dropped
  // on any thread, and serves later flows wherever it was dropped.
  static void* operator new(std::size_t size);
  static void operator delete(void* p);
};
static_assert(sizeof(Flow) <= 184, "a flow record with its first packet fits one 192-byte heap block");

// For an early save of a flow that goes on: a record of the flow with the packets gathered so
// far, while the flow itself goes on with a fresh list. The saver reads the record's list while
// the flow grows its own.
Flow TakeForEarlySave(Flow& f);

using FlowPtr = std::unique_ptr<Flow>;

// What a flow leaves to later flows of its five-tuple or QUIC connection.
struct SNIInfo {
  std::string SNI;
  std::string ALPN;
  std::uint32_t LastClientSeq = 0;
  bool HasClientSeq = false;
};

// One unit of work for the saver: flow copies in the order their rows are written.
struct SaveJob {
  std::vector<Flow> Flows;
  bool SaveFlowData = false;  // false: packet rows only; true: packet rows, then flow rows
};

}  // namespace commons
