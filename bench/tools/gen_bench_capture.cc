// Writes a synthetic classic pcap (Ethernet, microsecond times) for pipeline benchmarks.
//
//   gen_bench_capture <out.pcap> [min_packets=2200000] [seed=1]
//
// The mix imitates a busy access link: many short TLS-over-TCP connections whose first
// client segment is a full-size ClientHello (SNI, ALPN, key_share, padding as browsers send
// it), QUIC version 1 connections that open with a real protected client Initial (RFC 9001
// initial keys, AES-128-GCM, header protection), DNS queries with CNAME and A answers, and a
// few long bulk TCP transfers of more than 8000 packets. Flows overlap in time; every
// timestamp lies in 2024. The output is deterministic for a given seed.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "frame_writer.h"
#include "support/quic_seal.h"

namespace {

using benchtools::Bytes;
using benchtools::Put16;
using benchtools::Put24;
using benchtools::Put32;
using benchtools::Put8;
using benchtools::PutDnsHeader;

void PutBytes(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }
void PutStr(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
// Overwrites a big-endian length field of `width` bytes at `at` with the bytes after it.
void PatchLen(Bytes& b, std::size_t at, int width) {
  std::size_t v = b.size() - at - width;
  for (int i = width - 1; i >= 0; --i, v >>= 8) b[at + i] = std::uint8_t(v);
}

Bytes RandomBytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = std::uint8_t(rng());
  return b;
}

// ---------------------------------------------------------------- ClientHello

// A ClientHello handshake message laid out like a current browser's.
Bytes ClientHelloMessage(std::mt19937_64& rng, const std::string& sni, bool quic) {
  Bytes m;
  Put8(m, 1);  // client_hello
  std::size_t len_at = m.size();
  Put24(m, 0);
  Put16(m, 0x0303);
  PutBytes(m, RandomBytes(rng, 32));
  if (quic) {
    Put8(m, 0);
  } else {
    Put8(m, 32);
    PutBytes(m, RandomBytes(rng, 32));
  }
  static const std::uint16_t kSuites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                                          0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  Put16(m, quic ? 6 : sizeof kSuites);
  for (std::size_t i = 0; i < (quic ? 3 : std::size(kSuites)); ++i) Put16(m, kSuites[i]);
  Put8(m, 1);
  Put8(m, 0);
  std::size_t ext_at = m.size();
  Put16(m, 0);
  auto ext = [&](unsigned type, auto&& body) {
    Put16(m, type);
    std::size_t at = m.size();
    Put16(m, 0);
    body();
    PatchLen(m, at, 2);
  };
  ext(0, [&] {  // server_name
    std::size_t at = m.size();
    Put16(m, 0);
    Put8(m, 0);
    Put16(m, sni.size());
    PutStr(m, sni);
    PatchLen(m, at, 2);
  });
  ext(23, [] {});
  ext(0xff01, [&] { Put8(m, 0); });
  ext(10, [&] {
    Put16(m, 8);
    for (unsigned g : {0x001d, 0x0017, 0x0018, 0x0019}) Put16(m, g);
  });
  if (!quic) {
    ext(11, [&] {
      Put8(m, 1);
      Put8(m, 0);
    });
    ext(35, [] {});
  }
  ext(16, [&] {  // ALPN
    std::size_t at = m.size();
    Put16(m, 0);
    static const std::vector<std::string> kTcpAlpn = {"h2", "http/1.1"}, kQuicAlpn = {"h3"};
    for (const std::string& p : quic ? kQuicAlpn : kTcpAlpn) {
      Put8(m, p.size());
      PutStr(m, p);
    }
    PatchLen(m, at, 2);
  });
  ext(5, [&] {
    Put8(m, 1);
    Put16(m, 0);
    Put16(m, 0);
  });
  ext(13, [&] {
    Put16(m, 16);
    for (unsigned s : {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}) Put16(m, s);
  });
  ext(18, [] {});
  ext(51, [&] {  // key_share: x25519
    Put16(m, 36);
    Put16(m, 0x001d);
    Put16(m, 32);
    PutBytes(m, RandomBytes(rng, 32));
  });
  ext(45, [&] {
    Put8(m, 1);
    Put8(m, 1);
  });
  ext(43, [&] {
    Put8(m, quic ? 2 : 4);
    Put16(m, 0x0304);
    if (!quic) Put16(m, 0x0303);
  });
  ext(27, [&] {
    Put8(m, 2);
    Put16(m, 2);
  });
  if (quic) {
    ext(0x39, [&] {  // quic_transport_parameters: a few varint parameters
      for (unsigned id : {0x04, 0x08, 0x09}) {
        Put8(m, id);
        Put8(m, 4);
        Put32(m, 0x80100000);
      }
    });
  } else {
    // Padding brings the record to the common 517 bytes.
    std::size_t cur = m.size() + 4;  // + padding extension header
    std::size_t want = 512;
    ext(21, [&] { m.resize(m.size() + (cur < want ? want - cur : 0), 0); });
  }
  PatchLen(m, ext_at, 2);
  PatchLen(m, len_at, 3);
  return m;
}

Bytes TlsRecord(const Bytes& handshake) {
  Bytes r;
  Put8(r, 0x16);
  Put16(r, 0x0301);
  Put16(r, handshake.size());
  PutBytes(r, handshake);
  return r;
}

// ---------------------------------------------------------------- QUIC Initial

void PutVarint(Bytes& b, std::uint64_t v) {
  if (v < 64) {
    Put8(b, v);
  } else if (v < 16384) {
    Put16(b, 0x4000 | v);
  } else {
    Put32(b, 0x80000000u | std::uint32_t(v));
  }
}

// A client Initial carrying `ch` in one CRYPTO frame, padded to a 1200-byte datagram and
// protected with the initial keys derived from `dcid`.
Bytes QuicInitial(const Bytes& dcid, const Bytes& scid, const Bytes& ch, std::uint32_t pn) {
  Bytes plain;
  Put8(plain, 0x06);
  PutVarint(plain, 0);
  PutVarint(plain, ch.size());
  PutBytes(plain, ch);
  constexpr std::size_t kDatagram = 1200;
  Bytes hdr;
  Put8(hdr, 0xc3);  // long header, Initial, 4-byte packet number
  Put32(hdr, 1);
  Put8(hdr, dcid.size());
  PutBytes(hdr, dcid);
  Put8(hdr, scid.size());
  PutBytes(hdr, scid);
  Put8(hdr, 0);  // no token
  std::size_t fixed = hdr.size() + 2 + 4 + 16;
  if (plain.size() + fixed < kDatagram) plain.resize(kDatagram - fixed, 0);  // PADDING frames
  Put16(hdr, 0x4000 | (4 + plain.size() + 16));
  std::size_t pn_at = hdr.size();
  Put32(hdr, pn);

  return testsupport::SealClientInitial(std::move(hdr), pn_at, 4, pn, plain, dcid);
}

// ---------------------------------------------------------------- DNS

void PutName(Bytes& b, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    Put8(b, dot - start);
    b.insert(b.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  Put8(b, 0);
}

Bytes DnsQuery(std::uint16_t txid, const std::string& name) {
  Bytes b;
  PutDnsHeader(b, txid, 0x0100, 1, 0);
  PutName(b, name);
  Put16(b, 1);
  Put16(b, 1);
  return b;
}

// The question, a CNAME to a CDN name and two A records for it (compressed names).
Bytes DnsResponse(std::uint16_t txid, const std::string& name, std::uint32_t addr) {
  Bytes b;
  PutDnsHeader(b, txid, 0x8180, 1, 3);
  PutName(b, name);
  Put16(b, 1);
  Put16(b, 1);
  Put16(b, 0xc00c);
  Put16(b, 5);
  Put16(b, 1);
  Put32(b, 300);
  std::size_t rd = b.size();
  Put16(b, 0);
  std::size_t cname_at = b.size();
  PutName(b, "edge.cdn-example.net");
  PatchLen(b, rd, 2);
  for (int i = 0; i < 2; ++i) {
    Put16(b, 0xc000 | cname_at);
    Put16(b, 1);
    Put16(b, 1);
    Put32(b, 60);
    Put16(b, 4);
    Put32(b, addr + i);
  }
  return b;
}

// ---------------------------------------------------------------- frames and pcap

struct Endpoints {
  std::uint32_t ip[2];
  std::uint16_t port[2];
  std::uint8_t proto;
};

// Ethernet + IPv4 + TCP/UDP around `payload`, sent by side `dir` (0 client, 1 server).
void BuildFrame(Bytes& f, const Endpoints& e, int dir, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                const std::uint8_t* payload, std::size_t plen) {
  benchtools::BuildFrame(f, benchtools::V4(e.ip[dir], e.port[dir]), benchtools::V4(e.ip[1 - dir], e.port[1 - dir]),
                         e.proto, seq, ack, flags, payload, plen);
}

// ---------------------------------------------------------------- flow scripts

enum Kind : std::uint8_t { kFiller, kClientHello, kQuicInitial, kQuicLong, kQuicShort, kDnsQuery, kDnsAnswer };

struct Step {
  std::uint32_t gap_us;  // after the previous packet of the flow
  std::uint8_t dir;
  std::uint8_t flags;  // TCP flags
  Kind kind;
  std::uint16_t len;  // filler payload length
};

struct Flow {
  Endpoints e;
  std::vector<Step> steps;
  std::size_t next = 0;
  std::uint64_t next_ts = 0;
  std::uint32_t seq[2] = {0, 0};
  std::uint32_t variant = 0;  // which prebuilt ClientHello / Initial / DNS name
};

constexpr std::uint8_t F = 0x01, S = 0x02, P = 0x08, A = 0x10;

struct Generator {
  std::mt19937_64 rng;
  std::vector<Bytes> tls_hellos, quic_initials;
  std::vector<std::string> names;
  Bytes filler;

  explicit Generator(std::uint64_t seed) : rng(seed) {
    static const char* kDomains[] = {"example.com",        "cdn.example.net",  "video.example.org", "api.example.io",
                                     "static.example.com", "mail.example.net", "img.example.org"};
    for (int i = 0; i < 256; ++i) {
      std::string name = "host" + std::to_string(i) + "." + kDomains[i % std::size(kDomains)];
      names.push_back(name);
      tls_hellos.push_back(TlsRecord(ClientHelloMessage(rng, name, false)));
      if (i < 64) {
        Bytes dcid = RandomBytes(rng, 8), scid = RandomBytes(rng, 8);
        quic_initials.push_back(QuicInitial(dcid, scid, ClientHelloMessage(rng, name, true), 0));
      }
    }
    // Encrypted application data: starts like a TLS application_data record.
    filler = RandomBytes(rng, 1500);
    filler[0] = 0x17;
    filler[1] = 0x03;
    filler[2] = 0x03;
  }

  std::uint32_t Gap(std::uint32_t lo, std::uint32_t hi) { return lo + std::uint32_t(rng() % (hi - lo + 1)); }

  void Tls(Flow& f) {
    auto& s = f.steps;
    std::uint32_t rtt = Gap(2000, 60000);
    s.push_back({0, 0, S, kFiller, 0});
    s.push_back({rtt / 2, 1, S | A, kFiller, 0});
    s.push_back({rtt / 2, 0, A, kFiller, 0});
    s.push_back({Gap(50, 500), 0, P | A, kClientHello, 0});
    s.push_back({rtt / 2, 1, A, kFiller, 0});
    s.push_back({Gap(100, 2000), 1, P | A, kFiller, 1400});
    s.push_back({Gap(10, 200), 1, P | A, kFiller, 1400});
    s.push_back({Gap(10, 200), 1, P | A, kFiller, std::uint16_t(Gap(200, 1200))});
    s.push_back({rtt / 2, 0, A, kFiller, 0});
    s.push_back({Gap(500, 5000), 0, P | A, kFiller, std::uint16_t(Gap(60, 600))});
    int data = int(Gap(1, 12));
    for (int i = 0; i < data; ++i) s.push_back({Gap(10, 3000), 1, P | A, kFiller, 1400});
    s.push_back({rtt / 2, 0, A, kFiller, 0});
    s.push_back({Gap(1000, 200000), 0, F | A, kFiller, 0});
    s.push_back({rtt / 2, 1, F | A, kFiller, 0});
    s.push_back({rtt / 2, 0, A, kFiller, 0});
  }

  void Quic(Flow& f) {
    auto& s = f.steps;
    std::uint32_t rtt = Gap(5000, 80000);
    s.push_back({0, 0, 0, kQuicInitial, 0});
    s.push_back({rtt, 1, 0, kQuicLong, 1200});
    s.push_back({Gap(10, 300), 1, 0, kQuicLong, std::uint16_t(Gap(600, 1200))});
    s.push_back({Gap(100, 3000), 0, 0, kQuicLong, 1200});
    int n = int(Gap(6, 30));
    for (int i = 0; i < n; ++i)
      s.push_back({Gap(50, 20000), std::uint8_t(i % 3 == 0 ? 0 : 1), 0, kQuicShort,
                   std::uint16_t(i % 3 == 0 ? Gap(40, 80) : Gap(800, 1350))});
  }

  void Dns(Flow& f) {
    f.steps.push_back({0, 0, 0, kDnsQuery, 0});
    f.steps.push_back({Gap(1000, 40000), 1, 0, kDnsAnswer, 0});
  }

  void Bulk(Flow& f, int packets, std::uint32_t mean_gap) {
    Tls(f);
    f.steps.resize(10);  // handshake and first request, then the transfer
    for (int i = 0; i < packets; ++i) {
      bool ack = i % 3 == 2;
      f.steps.push_back({Gap(mean_gap / 2, mean_gap * 3 / 2), std::uint8_t(ack ? 0 : 1), std::uint8_t(ack ? A : P | A),
                         kFiller, std::uint16_t(ack ? 0 : 1400)});
    }
  }

  // Emits the flow's next packet into `frame`.
  void Emit(Flow& f, Bytes& frame) {
    const Step& st = f.steps[f.next];
    Bytes payload;
    const std::uint8_t* p = filler.data();
    std::size_t n = st.len;
    switch (st.kind) {
      case kFiller: break;
      case kClientHello:
        p = tls_hellos[f.variant % tls_hellos.size()].data();
        n = tls_hellos[f.variant % tls_hellos.size()].size();
        break;
      case kQuicInitial:
        p = quic_initials[f.variant % quic_initials.size()].data();
        n = quic_initials[f.variant % quic_initials.size()].size();
        break;
      case kQuicLong:
        payload.assign(filler.begin(), filler.begin() + n);
        payload[0] = 0xe1;  // Handshake packet, protected
        payload[1] = payload[2] = payload[3] = 0;
        payload[4] = 1;
        payload[5] = 8;
        p = payload.data();
        break;
      case kQuicShort:
        payload.assign(filler.begin(), filler.begin() + n);
        payload[0] = 0x41;
        p = payload.data();
        break;
      case kDnsQuery:
        payload = DnsQuery(std::uint16_t(f.variant * 7919), names[f.variant % names.size()]);
        p = payload.data();
        n = payload.size();
        break;
      case kDnsAnswer:
        payload = DnsResponse(std::uint16_t(f.variant * 7919), names[f.variant % names.size()],
                              0xcb007100 + (f.variant & 0x7f));
        p = payload.data();
        n = payload.size();
        break;
    }
    int d = st.dir;
    BuildFrame(frame, f.e, d, f.seq[d], f.seq[1 - d], st.flags, p, n);
    if (f.e.proto == 6) f.seq[d] += std::uint32_t(n) + ((st.flags & (S | F)) ? 1 : 0);
    ++f.next;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <out.pcap> [min_packets=2200000] [seed=1]\n", argv[0]);
    return 2;
  }
  const std::uint64_t min_packets = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2200000;
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  Generator g(seed);
  benchtools::PcapOut out(argv[1]);

  // 2024-03-01T00:00:00Z. New flows arrive about every 300 us, so some thousands overlap.
  const std::uint64_t t0 = 1709251200ull * 1000000;
  auto later = [](const Flow* a, const Flow* b) { return a->next_ts > b->next_ts; };
  std::priority_queue<Flow*, std::vector<Flow*>, decltype(later)> active(later);
  std::uint64_t emitted = 0, flows = 0, arrival = t0;
  std::uint32_t client_seq = 0;

  auto start = [&](Flow* f, std::uint64_t ts) {
    f->next_ts = ts + f->steps[0].gap_us;
    active.push(f);
    ++flows;
  };
  auto endpoints = [&](std::uint8_t proto, std::uint16_t sport) {
    Endpoints e;
    std::uint32_t c = client_seq++;
    e.ip[0] = 0x0a000000 | (c % 4000);                    // 10.0.x.y clients
    e.ip[1] = 0xc6336400 | std::uint32_t(g.rng() % 250);  // 198.51.100.x servers
    e.port[0] = std::uint16_t(1024 + (c / 4000 * 7 + c) % 60000);
    e.port[1] = sport;
    e.proto = proto;
    return e;
  };

  // Long bulk transfers spread over the first part of the capture.
  for (int i = 0; i < 24; ++i) {
    auto* f = new Flow;
    f->e = endpoints(6, 443);
    f->variant = std::uint32_t(g.rng());
    f->seq[0] = std::uint32_t(g.rng());
    f->seq[1] = std::uint32_t(g.rng());
    g.Bulk(*f, 9000 + int(g.rng() % 6000), 3000);
    start(f, t0 + i * 1000000ull);
  }

  Bytes frame;
  while (emitted < min_packets || !active.empty()) {
    // Admit new flows until the next one would start after the earliest pending packet.
    while (emitted < min_packets && (active.empty() || arrival <= active.top()->next_ts)) {
      auto* f = new Flow;
      f->variant = std::uint32_t(g.rng());
      unsigned pick = unsigned(g.rng() % 100);
      if (pick < 62) {
        f->e = endpoints(6, 443);
        f->seq[0] = std::uint32_t(g.rng());
        f->seq[1] = std::uint32_t(g.rng());
        g.Tls(*f);
      } else if (pick < 82) {
        f->e = endpoints(17, 443);
        g.Quic(*f);
      } else {
        f->e = endpoints(17, 53);
        f->e.ip[1] = 0x0a0000fe;  // the local resolver
        g.Dns(*f);
      }
      start(f, arrival);
      arrival += g.Gap(100, 500);
    }
    if (active.empty()) break;
    Flow* f = active.top();
    active.pop();
    std::uint64_t ts = f->next_ts;
    g.Emit(*f, frame);
    out.Write(ts, frame);
    ++emitted;
    if (f->next < f->steps.size()) {
      f->next_ts = ts + f->steps[f->next].gap_us;
      active.push(f);
    } else {
      delete f;
    }
  }
  std::fprintf(stderr, "wrote %llu packets in %llu flows, %llu bytes\n", (unsigned long long)emitted,
               (unsigned long long)flows, (unsigned long long)out.bytes());
  return 0;
}
