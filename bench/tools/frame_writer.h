// What the capture generators share: big-endian writers, Ethernet + IPv4/IPv6 + TCP/UDP frames
// and a classic pcap file (Ethernet, microsecond times).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace benchtools {

using Bytes = std::vector<std::uint8_t>;

inline void Put8(Bytes& b, unsigned v) { b.push_back(std::uint8_t(v)); }
inline void Put16(Bytes& b, unsigned v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
inline void Put24(Bytes& b, unsigned v) {
  b.push_back(std::uint8_t(v >> 16));
  Put16(b, v & 0xffff);
}
inline void Put32(Bytes& b, std::uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xffff);
}

// A DNS header: ID, flags and the four section counts.
inline void PutDnsHeader(Bytes& b, std::uint16_t txid, std::uint16_t flags, unsigned questions, unsigned answers) {
  Put16(b, txid);
  Put16(b, flags);
  Put16(b, questions);
  Put16(b, answers);
  Put16(b, 0);
  Put16(b, 0);
}

inline std::uint16_t IpChecksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return std::uint16_t(~s);
}

// One side of a packet: an IPv4 (`v4` set) or IPv6 address, and a port.
struct End {
  bool v4 = true;
  std::uint32_t ip4 = 0;
  std::array<std::uint8_t, 16> ip6{};
  std::uint16_t port = 0;
};

inline End V4(std::uint32_t ip, std::uint16_t port) {
  End e;
  e.ip4 = ip;
  e.port = port;
  return e;
}
inline End V6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port) {
  End e;
  e.v4 = false;
  e.ip6 = ip;
  e.port = port;
  return e;
}

// Ethernet + IPv4/IPv6 + TCP (protocol 6) or UDP from `src` to `dst` around `payload`.
inline void BuildFrame(Bytes& f, const End& src, const End& dst, std::uint8_t proto, std::uint32_t seq,
                       std::uint32_t ack, std::uint8_t flags, const std::uint8_t* payload, std::size_t plen) {
  // Destination and source MAC: 02:00:00:00:00:01 and 02:00:00:00:00:02.
  f.assign(12, 0);
  f[0] = f[6] = 2;
  f[5] = 1;
  f[11] = 2;
  const std::size_t l4 = proto == 6 ? 20 : 8;
  if (src.v4) {
    Put16(f, 0x0800);
    std::size_t ip_at = f.size();
    Put8(f, 0x45);
    Put8(f, 0);
    Put16(f, unsigned(20 + l4 + plen));
    Put16(f, 0);
    Put16(f, 0x4000);
    Put8(f, 64);
    Put8(f, proto);
    Put16(f, 0);
    Put32(f, src.ip4);
    Put32(f, dst.ip4);
    std::uint16_t ck = IpChecksum(f.data() + ip_at, 20);
    f[ip_at + 10] = std::uint8_t(ck >> 8);
    f[ip_at + 11] = std::uint8_t(ck);
  } else {
    Put16(f, 0x86dd);
    Put32(f, 0x60000000);
    Put16(f, unsigned(l4 + plen));
    Put8(f, proto);
    Put8(f, 64);
    f.insert(f.end(), src.ip6.begin(), src.ip6.end());
    f.insert(f.end(), dst.ip6.begin(), dst.ip6.end());
  }
  Put16(f, src.port);
  Put16(f, dst.port);
  if (proto == 6) {
    Put32(f, seq);
    Put32(f, ack);
    Put8(f, 0x50);
    Put8(f, flags);
    Put16(f, 65535);
    Put32(f, 0);
  } else {
    Put16(f, unsigned(8 + plen));
    Put16(f, 0);
  }
  f.insert(f.end(), payload, payload + plen);
}

// A classic pcap file written through a large buffer; any write or close error ends the program.
class PcapOut {
 public:
  explicit PcapOut(const char* path) : f_(std::fopen(path, "wb")) {
    if (!f_) {
      std::perror(path);
      std::exit(1);
    }
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 22);
    std::uint32_t h[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 262144, 1};
    std::fwrite(h, sizeof h, 1, f_);
  }
  PcapOut(const PcapOut&) = delete;
  PcapOut& operator=(const PcapOut&) = delete;
  ~PcapOut() {
    if (std::ferror(f_) || std::fclose(f_) != 0) {
      std::perror("writing the capture");
      std::exit(1);
    }
  }
  void Write(std::uint64_t ts_us, const Bytes& frame) {
    std::uint32_t r[4] = {std::uint32_t(ts_us / 1000000), std::uint32_t(ts_us % 1000000), std::uint32_t(frame.size()),
                          std::uint32_t(frame.size())};
    std::fwrite(r, sizeof r, 1, f_);
    std::fwrite(frame.data(), frame.size(), 1, f_);
    bytes_ += sizeof r + frame.size();
    ++packets_;
  }
  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t packets() const { return packets_; }

 private:
  std::FILE* f_;
  std::uint64_t bytes_ = 24;
  std::uint64_t packets_ = 0;
};

}  // namespace benchtools
