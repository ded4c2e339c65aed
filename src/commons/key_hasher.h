// The keyed hash of every table whose keys come from the capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <utility>

#include "commons/five_tuple.h"

namespace commons {

// Keyed hashing for every table whose keys come from the capture (flow table, carry map, DNS
// query tracker, QUIC connection-ID index). An unkeyed hash can be inverted or searched for
// keys that all share one value, and a capture of such keys turns every lookup into a walk of
// the whole table. SipHash-1-3 with a secret drawn at random once per process leaves an
// attacker nothing to aim at: without the secret, colliding keys are as rare as for random keys.
//
// The hashed message is the sequence of words added (little-endian), exactly as SipHash reads
// its input. Two different keys must never give the same word sequence: a byte string and a
// five-tuple carry their lengths in their last word for that, and a key laid out from single
// words or addresses has to do the same.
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
  // A five-tuple given by its parts, first endpoint first: the first endpoint's address, the
  // second's, then one word with both ports, the protocol and both address lengths. The lengths
  // fix how many words came before, so two different tuples never give the same sequence.
  void Add(const IPAddress& a, std::uint16_t a_port, const IPAddress& b, std::uint16_t b_port, std::uint8_t protocol) {
    if (a.len == 4 && b.len == 4) {
      // Two IPv4 addresses share one word: one SipHash round less on the common key.
      Add(a.Words().first | (b.Words().first << 32));
    } else {
      Add(a);
      Add(b);
    }
    Add((std::uint64_t{a_port} << 48) | (std::uint64_t{b_port} << 32) | (std::uint64_t{protocol} << 16) |
        (std::uint64_t{a.len} << 8) | b.len);
  }
  // A five-tuple, client endpoint first.
  void Add(const FiveTuple& t) { Add(t.ClientIP, t.ClientPort, t.ServerIP, t.ServerPort, t.Protocol); }
  // A five-tuple and its reverse alike (so that a table finds a key and its reverse in one probe
  // run): the two endpoints go in in an order of their own (address words, then port and
  // length), whichever of them the tuple calls the client.
  void AddEitherWay(const FiveTuple& t) {
    const IPAddress* a = &t.ClientIP;
    const IPAddress* b = &t.ServerIP;
    std::uint16_t a_port = t.ClientPort, b_port = t.ServerPort;
    const auto aw = a->Words(), bw = b->Words();
    const std::uint32_t a_tail = (std::uint32_t{a_port} << 8) | a->len;
    const std::uint32_t b_tail = (std::uint32_t{b_port} << 8) | b->len;
    if (std::tie(bw.first, bw.second, b_tail) < std::tie(aw.first, aw.second, a_tail)) {
      std::swap(a, b);
      std::swap(a_port, b_port);
    }
    Add(*a, a_port, *b, b_port, t.Protocol);
  }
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

 private:
  struct Secret {
    std::uint64_t k0, k1;
  };
  // Drawn from the system's random source the first time any key is hashed; after that only
  // read, from any thread (function-local statics are initialised once, thread-safely). Inline,
  // so that a hash costs a flag test rather than a call.
  static Secret& secret() {
    static Secret s = DrawSecret();
    return s;
  }
  static Secret DrawSecret();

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

// For the standard unordered containers keyed by a five-tuple (one direction: a key and its
// reverse are two keys).
struct FiveTupleHash {
  std::size_t operator()(const FiveTuple& t) const noexcept {
    KeyHasher h;
    h.Add(t);
    return h.Finish();
  }
};

}  // namespace commons
