// A flow's packet records, and the store their kept payloads lie in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "commons/capture_time.h"
#include "commons/payload_copies.h"

namespace commons {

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

// A reference-counted block of kept payload bytes (defined in packet_list.cc).
struct PayloadChunk;

// A flow's packet list, held in the flow record. An early save takes the list gathered so far
// and the flow goes on with a fresh one (TakeForEarlySave), so no list is ever shared.
//
// A vector of records that holds its first record in place: a capture of many short flows
// holds millions of one-packet lists, and each then costs no heap block of its own (nor a
// read of one when the flow is dropped). Records move when the list grows or moves.
//
// Payloads kept through KeepPayload (packet_list.cc) are copied into large blocks that the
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
  // The copy is listed in `copies` when given, made now otherwise.
  Payload KeepPayload(std::span<const std::uint8_t> bytes, PayloadCopies* copies = nullptr);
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

}  // namespace commons
