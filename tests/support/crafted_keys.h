// Keys crafted against the unkeyed hashes that flowsift used before its hash tables took a
// secret: IPv6 client addresses for which every five-tuple to one server had the same 64-bit
// flow-table hash, and every DNS transaction key to one resolver the same tracker hash. Both
// old hashes were chains of invertible steps, so an address word could be solved for any
// target. The tests and the benchmark generator use them to show that such keys no longer
// gather in one place. Header-only so that the tests and the bench tools can share it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace testsupport {

namespace crafted_detail {

constexpr std::uint64_t kMulA = 0x9e3779b97f4a7c15ull;  // the old endpoint hash's multipliers
constexpr std::uint64_t kMulB = 0xc2b2ae3d27d4eb4full;
constexpr std::uint64_t kMix = 0xff51afd7ed558ccdull;  // the old word-hasher's multiplier
constexpr std::uint64_t kFin = 0xc4ceb9fe1a85ec53ull;

inline std::uint64_t Rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
inline std::uint64_t Rotr(std::uint64_t x, int b) { return (x >> b) | (x << (64 - b)); }

// The inverse of an odd number modulo 2^64 (Newton's iteration doubles the correct bits).
constexpr std::uint64_t InverseOdd(std::uint64_t a) {
  std::uint64_t x = a;
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}

inline std::uint64_t Fmix(std::uint64_t h) {
  h ^= h >> 33;
  h *= kMix;
  h ^= h >> 33;
  h *= kFin;
  h ^= h >> 33;
  return h;
}

// 2001:db8:<index as 32 bits>:<interface id> as the two little-endian words an address is
// hashed by; the interface id is what gets solved for.
inline std::uint64_t PrefixWord(std::uint32_t index) {
  std::uint8_t b[8] = {0x20,
                       0x01,
                       0x0d,
                       0xb8,
                       std::uint8_t(index >> 24),
                       std::uint8_t(index >> 16),
                       std::uint8_t(index >> 8),
                       std::uint8_t(index)};
  std::uint64_t w;
  std::memcpy(&w, b, 8);
  return w;
}

inline std::array<std::uint8_t, 16> AddressOf(std::uint64_t lo, std::uint64_t hi) {
  std::array<std::uint8_t, 16> a{};
  std::memcpy(a.data(), &lo, 8);
  std::memcpy(a.data() + 8, &hi, 8);
  return a;
}

}  // namespace crafted_detail

// The old flow-table hash of one endpoint (address words `lo`, `hi`, port, address length).
inline std::uint64_t UnkeyedEndpointHash(std::uint64_t lo, std::uint64_t hi, std::uint16_t port,
                                         std::uint8_t len = 16) {
  using namespace crafted_detail;
  return Fmix(lo * kMulA ^ Rotl(hi * kMulB, 29) ^ ((std::uint64_t{port} << 8) | len));
}

// The old flow-table hash of a five-tuple given its two endpoint hashes (symmetric in them).
inline std::uint64_t UnkeyedFlowTableHash(std::uint64_t a, std::uint64_t b, std::uint8_t protocol) {
  using namespace crafted_detail;
  std::uint64_t lo = a < b ? a : b, hi = a < b ? b : a;
  std::uint64_t h = Fmix(lo ^ Rotl(hi, 31) ^ (std::uint64_t{protocol} << 56));
  return h == 0 ? 1 : h;
}

// The `index`th IPv6 client address (2001:db8::/32, index in the third and fourth groups) whose
// endpoint hash with port `port` was the same for every index: every five-tuple from such a
// client to one server had one and the same flow-table hash.
inline std::array<std::uint8_t, 16> CraftedFlowClient(std::uint32_t index, std::uint16_t port) {
  using namespace crafted_detail;
  constexpr std::uint64_t kTarget = 0x5eed5eed5eed5eedull;  // any value: Fmix of it is the hash
  const std::uint64_t lo = PrefixWord(index);
  const std::uint64_t x = kTarget ^ lo * kMulA ^ ((std::uint64_t{port} << 8) | 16);
  const std::uint64_t hi = Rotr(x, 29) * InverseOdd(kMulB);
  return AddressOf(lo, hi);
}

// The old word-hasher's state after the words of one key's first address.
inline std::uint64_t UnkeyedWordState(std::uint64_t lo, std::uint64_t hi) {
  using namespace crafted_detail;
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t w : {lo, hi}) {
    h = (h ^ w) * kMix;
    h ^= h >> 32;
  }
  return h;
}

// The `index`th IPv6 client address after whose two words the old word-hasher (the DNS
// tracker's and the carry map's) was in the same state for every index: DNS transaction keys
// that differ only in such a client address all had one hash.
inline std::array<std::uint8_t, 16> CraftedDnsClient(std::uint32_t index) {
  using namespace crafted_detail;
  constexpr std::uint64_t kTarget = 0x0dd5eed0dd5eed00ull;
  const std::uint64_t lo = PrefixWord(index);
  std::uint64_t s1 = (0x9e3779b97f4a7c15ull ^ lo) * kMix;
  s1 ^= s1 >> 32;
  // One step is h -> g((h ^ w) * kMix) with g(x) = x ^ (x >> 32), which is its own inverse.
  const std::uint64_t before_mix = (kTarget ^ (kTarget >> 32)) * InverseOdd(kMix);
  return AddressOf(lo, before_mix ^ s1);
}

}  // namespace testsupport
