// IP addresses and the five-tuple that keys a flow, kept binary, and the five-tuple of a decoded
// packet.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "capture/packet.h"

namespace commons {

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

// The packet's five-tuple in its own direction (the sender is the client): addresses of its
// first IPv4 layer, else of its first IPv6 layer; ports of its first TCP layer (protocol 6),
// else of its first UDP layer (protocol 17). `second` is false, with the empty record, when
// the packet has no IP layer or no TCP/UDP layer.
std::pair<FiveTuple, bool> GetFiveTupleFromPacket(capture::Packet& packet);

}  // namespace commons
