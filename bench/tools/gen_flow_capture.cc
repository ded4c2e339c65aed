// Writes flow-heavy synthetic captures (classic pcap, Ethernet, microsecond times) for the
// pipeline benchmark: traffic made of many short flows, where the per-flow costs of the run
// dominate, and keys crafted against unkeyed hash tables.
//
//   gen_flow_capture <mode> <out.pcap> <packets> [seed=1] [syn-gap-us=1]
//
// Modes:
//   syn-scan      one scanner sends TCP SYNs, 1 us apart (or syn-gap-us), to 4M addresses x 8
//                 ports: every packet is a new flow (the targets repeat after 32M packets). A gap
//                 of a millisecond makes a long scan whose flows idle out at each clean-up.
//   dns-noanswer  DNS queries 1 us apart, each from a new client port, none answered
//   dns-answered  DNS queries each from a new client port, each answered 75 queries later
//   tcp-short     TCP connections of 3 to 5 packets (handshake, request, close), about 25 open
//                 at a time, their packets interleaved in time order
//   crafted-v6    IPv6 SYNs from distinct clients whose five-tuples all had one hash under
//                 the old unkeyed flow-table hash
//   random-v6     the same count of IPv6 SYNs from random clients, for comparison
//   crafted-dns   IPv6 DNS queries from distinct clients whose transaction keys all had one hash
//                 under the old unkeyed tracker hash
//   random-dns    the same from random clients
//
// Every timestamp lies on 2024-03-01; a capture spans seconds, so every flow is still open at
// the final clean-up (a scan with a gap of a millisecond spans hours). The number of flows (distinct five-tuples) goes
// to <out.pcap>.flows and to standard error. The output is deterministic for a given mode, count and seed.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "frame_writer.h"
#include "support/crafted_keys.h"

namespace {

using benchtools::Bytes;
using benchtools::End;
using benchtools::PcapOut;
using benchtools::Put16;
using benchtools::Put32;
using benchtools::Put8;
using benchtools::PutDnsHeader;
using benchtools::V4;
using benchtools::V6;
using Addr6 = std::array<std::uint8_t, 16>;

constexpr std::uint64_t kT0 = 1709251200ull * 1000000;  // 2024-03-01T00:00:00Z in microseconds

constexpr std::uint8_t F = 0x01, S = 0x02, R = 0x04, P = 0x08, A = 0x10;

// A DNS query for "h<n>.example.com", type A.
void DnsQuery(Bytes& b, std::uint16_t txid, std::uint32_t n) {
  b.clear();
  PutDnsHeader(b, txid, 0x0100, 1, 0);
  char label[16] = {'h'};
  const char* end = std::to_chars(label + 1, label + sizeof label, n).ptr;
  Put8(b, unsigned(end - label));
  b.insert(b.end(), static_cast<const char*>(label), end);
  for (const char* l : {"example", "com"}) {
    Put8(b, unsigned(std::strlen(l)));
    b.insert(b.end(), l, l + std::strlen(l));
  }
  Put8(b, 0);
  Put16(b, 1);
  Put16(b, 1);
}

// The answer to DnsQuery(txid, n): the question and one A record.
void DnsAnswer(Bytes& b, std::uint16_t txid, std::uint32_t n) {
  DnsQuery(b, txid, n);
  b[2] = 0x81;
  b[3] = 0x80;
  b[7] = 1;  // one answer
  Put16(b, 0xc00c);
  Put16(b, 1);
  Put16(b, 1);
  Put32(b, 60);
  Put16(b, 4);
  Put32(b, 0xcb007100 + (n & 0xff));
}

const End kResolver4 = V4(0xc0000235, 53);  // 192.0.2.53

// Client of query `i`: a new port each time, a new address every 64000 queries.
End DnsClient(std::uint64_t i) {
  return V4(0x0a000000 + std::uint32_t(i / 64000) + 1, std::uint16_t(1024 + i % 64000));
}

std::uint64_t SynScan(PcapOut& out, std::uint64_t n, std::uint64_t gap_us) {
  static const std::uint16_t kPorts[] = {443, 80, 22, 8080, 3389, 25, 21, 23};
  Bytes frame;
  const End scanner = V4(0xc6336407, 61000);  // 198.51.100.7
  for (std::uint64_t i = 0; i < n; ++i) {
    // 100.64.0.0/10: 4M targets, then the next port.
    End target = V4(0x64400000 | std::uint32_t(i & 0x3fffff), kPorts[(i >> 22) % std::size(kPorts)]);
    benchtools::BuildFrame(frame, scanner, target, 6, std::uint32_t(i * 2654435761u), 0, S, nullptr, 0);
    out.Write(kT0 + i * gap_us, frame);
  }
  return std::min<std::uint64_t>(n, std::uint64_t{8} << 22);
}

std::uint64_t DnsNoAnswer(PcapOut& out, std::uint64_t n) {
  Bytes frame, msg;
  for (std::uint64_t i = 0; i < n; ++i) {
    DnsQuery(msg, std::uint16_t(i * 7919), std::uint32_t(i));
    benchtools::BuildFrame(frame, DnsClient(i), kResolver4, 17, 0, 0, 0, msg.data(), msg.size());
    out.Write(kT0 + i, frame);
  }
  return n;
}

std::uint64_t DnsAnswered(PcapOut& out, std::uint64_t n) {
  // Query q leaves at 2q us, its answer comes back at 2q + 151 us: 75 queries later, well
  // inside the tracker's window.
  constexpr std::uint64_t kDelay = 151;
  const std::uint64_t queries = n / 2;
  Bytes frame, msg;
  for (std::uint64_t t = 0; out.packets() < 2 * queries; ++t) {
    if (t % 2 == 0 && t / 2 < queries) {
      std::uint64_t q = t / 2;
      DnsQuery(msg, std::uint16_t(q * 7919), std::uint32_t(q));
      benchtools::BuildFrame(frame, DnsClient(q), kResolver4, 17, 0, 0, 0, msg.data(), msg.size());
      out.Write(kT0 + t, frame);
    } else if (t % 2 == 1 && t >= kDelay && (t - kDelay) / 2 < queries) {
      std::uint64_t q = (t - kDelay) / 2;
      DnsAnswer(msg, std::uint16_t(q * 7919), std::uint32_t(q));
      benchtools::BuildFrame(frame, kResolver4, DnsClient(q), 17, 0, 0, 0, msg.data(), msg.size());
      out.Write(kT0 + t, frame);
    }
  }
  return queries;
}

std::uint64_t TcpShort(PcapOut& out, std::uint64_t n, std::mt19937_64& rng) {
  struct Conn {
    End client, server;
    std::uint32_t seq[2];
    std::uint8_t packets, next = 0;
    std::uint32_t rtt;
  };
  struct Pending {
    std::uint64_t ts;
    std::uint32_t conn;
    bool operator>(const Pending& o) const { return ts > o.ts || (ts == o.ts && conn > o.conn); }
  };
  static const std::uint8_t kRequest[120] = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1'};
  std::vector<Conn> conns;
  std::vector<std::uint32_t> free_slots;  // finished connections' places, reused
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
  Bytes frame;
  // Connections are admitted until their packets add up to `n` (the last one may go a few over).
  std::uint64_t committed = 0, started = 0, arrival = kT0;
  for (;;) {
    // A new connection about every 4 us; its packets an RTT apart, so about 25 are open.
    while (committed < n && (pending.empty() || arrival <= pending.top().ts)) {
      Conn c;
      std::uint32_t k = std::uint32_t(started);
      c.client = V4(0x0a000000 | (1 + k % 60000), std::uint16_t(1024 + (k / 60000 * 7 + k) % 60000));
      c.server = V4(0xc6336400 | std::uint32_t(rng() % 250), (k % 3) ? 443 : 80);
      c.seq[0] = std::uint32_t(rng());
      c.seq[1] = std::uint32_t(rng());
      c.packets = std::uint8_t(3 + rng() % 3);
      c.rtt = 20 + std::uint32_t(rng() % 80);
      committed += c.packets;
      std::uint32_t slot;
      if (free_slots.empty()) {
        slot = std::uint32_t(conns.size());
        conns.push_back(c);
      } else {
        slot = free_slots.back();
        free_slots.pop_back();
        conns[slot] = c;
      }
      pending.push({arrival, slot});
      ++started;
      arrival += 1 + rng() % 7;
    }
    if (pending.empty()) break;
    Pending p = pending.top();
    pending.pop();
    Conn& c = conns[p.conn];
    // SYN, SYN-ACK, ACK, then a request and the server's FIN (or a reset).
    int dir = 0;
    std::uint8_t flags = 0;
    std::size_t plen = 0;
    switch (c.next) {
      case 0: flags = S; break;
      case 1: dir = 1, flags = S | A; break;
      case 2: flags = A; break;
      case 3: flags = P | A, plen = sizeof kRequest; break;
      default: dir = 1, flags = (c.seq[0] % 5 == 0) ? R : F | A; break;
    }
    const End& src = dir ? c.server : c.client;
    const End& dst = dir ? c.client : c.server;
    benchtools::BuildFrame(frame, src, dst, 6, c.seq[dir], c.seq[1 - dir], flags, kRequest, plen);
    c.seq[dir] += std::uint32_t(plen) + ((flags & (S | F)) ? 1 : 0);
    out.Write(p.ts, frame);
    if (++c.next < c.packets) {
      pending.push({p.ts + c.rtt / 2 + 1, p.conn});
    } else {
      free_slots.push_back(p.conn);
    }
  }
  return started;
}

// IPv6 SYNs to one server, the i-th from client(i).
template <typename ClientOf>
std::uint64_t Syn6(PcapOut& out, std::uint64_t n, ClientOf client) {
  Bytes frame;
  Addr6 server{0x20, 0x01, 0x0d, 0xb8, 0xff, 0xff};
  server[15] = 1;
  const End dst = V6(server, 443);
  for (std::uint64_t i = 0; i < n; ++i) {
    benchtools::BuildFrame(frame, V6(client(i), 40000), dst, 6, std::uint32_t(i * 2654435761u), 0, S, nullptr, 0);
    out.Write(kT0 + i, frame);
  }
  return n;
}

// IPv6 DNS queries to one resolver with one message ID and client port, the i-th from client(i).
template <typename ClientOf>
std::uint64_t Dns6(PcapOut& out, std::uint64_t n, ClientOf client) {
  Bytes frame, msg;
  Addr6 resolver{0x20, 0x01, 0x0d, 0xb8, 0, 0x53};
  resolver[15] = 0x53;
  const End dst = V6(resolver, 53);
  for (std::uint64_t i = 0; i < n; ++i) {
    DnsQuery(msg, 0x1234, std::uint32_t(i));
    benchtools::BuildFrame(frame, V6(client(i), 40000), dst, 17, 0, 0, 0, msg.data(), msg.size());
    out.Write(kT0 + i, frame);
  }
  return n;
}

Addr6 RandomClient(std::mt19937_64& rng) {
  Addr6 a{0x20, 0x01, 0x0d, 0xb8};
  for (int i = 4; i < 16; ++i) a[i] = std::uint8_t(rng());
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: %s <mode> <out.pcap> <packets> [seed=1] [syn-gap-us=1]\n"
                 "modes: syn-scan dns-noanswer dns-answered tcp-short crafted-v6 random-v6 crafted-dns random-dns\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const char* path = argv[2];
  const std::uint64_t n = std::strtoull(argv[3], nullptr, 10);
  std::mt19937_64 rng(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);
  std::uint64_t flows = 0, packets = 0;
  {
    PcapOut out(path);
    if (mode == "syn-scan") {
      flows = SynScan(out, n, argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1);
    } else if (mode == "dns-noanswer") {
      flows = DnsNoAnswer(out, n);
    } else if (mode == "dns-answered") {
      flows = DnsAnswered(out, n);
    } else if (mode == "tcp-short") {
      flows = TcpShort(out, n, rng);
    } else if (mode == "crafted-v6") {
      flows = Syn6(out, n, [](std::uint64_t i) { return testsupport::CraftedFlowClient(std::uint32_t(i), 40000); });
    } else if (mode == "random-v6") {
      flows = Syn6(out, n, [&](std::uint64_t) { return RandomClient(rng); });
    } else if (mode == "crafted-dns") {
      flows = Dns6(out, n, [](std::uint64_t i) { return testsupport::CraftedDnsClient(std::uint32_t(i)); });
    } else if (mode == "random-dns") {
      flows = Dns6(out, n, [&](std::uint64_t) { return RandomClient(rng); });
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    packets = out.packets();
  }
  std::string side = std::string(path) + ".flows";
  if (std::FILE* f = std::fopen(side.c_str(), "w")) {
    std::fprintf(f, "%llu\n", (unsigned long long)flows);
    std::fclose(f);
  }
  std::fprintf(stderr, "%s: wrote %llu packets in %llu flows\n", mode.c_str(), (unsigned long long)packets,
               (unsigned long long)flows);
  return 0;
}
