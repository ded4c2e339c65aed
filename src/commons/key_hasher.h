// The keyed hash of every table whose keys come from the capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "commons/five_tuple.h"

namespace commons {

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

}  // namespace commons
