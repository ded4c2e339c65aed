// Writes the seed captures of the whole-run fuzzer into the folder given as its argument:
// small captures made with the tests' own builders, each reaching a part of the run that
// random bytes rarely find (a named TCP flow and its splits, a carried name, QUIC Initials
// and a connection-ID carry, DNS answers, implausible times, a flow long enough for early
// writes), in the readers' variants (classic pcap in both byte orders, nanosecond times, gzip).
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "commons/quic_fixture.h"
#include "support/dns_builder.h"
#include "support/fixtures.h"
#include "support/tls_builder.h"

namespace {

using testsupport::Bytes;
using testsupport::EthTcp;
using testsupport::EthUdp;
using testsupport::kAck;
using testsupport::kFin;
using testsupport::kPsh;
using testsupport::kSyn;
using testsupport::PcapWriter;

constexpr std::uint32_t kT0 = 1700000000;

Bytes Hello(const std::string& name, const std::string& alpn) {
  tlstest::ClientHello ch;
  ch.extensions = {tlstest::SniExt({name}), tlstest::AlpnExt({alpn})};
  return tlstest::Record(ch.Build());
}

void Write(const std::string& dir, const std::string& name, const Bytes& bytes) {
  const std::string path = dir + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

Bytes Gzip(const Bytes& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&zs, data.size()) + 64);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A TLS connection: handshake, a ClientHello, an answer, a second ClientHello at a later
// sequence number (a "second_ch" split), then a SYN on the same ports (a "syn_reuse" split).
void TcpSplits(PcapWriter& w) {
  const std::string c = "10.0.0.1", s = "10.0.0.2";
  w.Add(kT0, 0, EthTcp(c, s, 40000, 443, 100, kSyn));
  w.Add(kT0, 1000, EthTcp(s, c, 443, 40000, 900, kSyn | kAck));
  w.Add(kT0, 2000, EthTcp(c, s, 40000, 443, 101, kPsh | kAck, Hello("first.example", "h2")));
  w.Add(kT0, 3000, EthTcp(s, c, 443, 40000, 901, kAck, Bytes(40, 0x17)));
  w.Add(kT0, 4000, EthTcp(c, s, 40000, 443, 400, kPsh | kAck, Hello("second.example", "http/1.1")));
  w.Add(kT0, 5000, EthTcp(c, s, 40000, 443, 700, kAck));
  w.Add(kT0, 5500, EthTcp(s, c, 443, 40000, 950, kAck));
  w.Add(kT0, 6000, EthTcp(c, s, 40000, 443, 800, kSyn));
  w.Add(kT0, 7000, EthTcp(c, s, 40000, 443, 801, kFin | kAck));
}

// A named flow, then after an idle gap the same five-tuple again without a ClientHello (it
// takes the name by carry), and the server speaking first on another port.
void Carry(PcapWriter& w) {
  const std::string c = "192.0.2.7", s = "198.51.100.9";
  for (std::uint32_t i = 0; i < 3; ++i)
    w.Add(kT0 + i, 0, EthTcp(c, s, 41000, 443, 500 + i, kPsh | kAck, i == 0 ? Hello("carry.example", "h2") : Bytes{}));
  for (std::uint32_t i = 0; i < 3; ++i) w.Add(kT0 + 400 + i, 0, EthTcp(c, s, 41000, 443, 600 + i, kAck));
  for (std::uint32_t i = 0; i < 3; ++i) w.Add(kT0 + 500 + i, 0, EthTcp(s, c, 8443, 41001, 10 + i, kAck));
}

// QUIC: the client Initial of RFC 9001 three times, the same connection from another address
// in short headers (a connection-ID carry), and a version 2 long header.
void Quic(PcapWriter& w) {
  for (std::uint32_t i = 0; i < 3; ++i)
    w.Add(kT0, i * 1000, EthUdp("10.0.0.1", "10.0.0.2", 50000, 443, quictest::Rfc9001ClientInitial()));
  for (std::uint32_t i = 0; i < 3; ++i)
    w.Add(kT0 + 1, i * 1000, EthUdp("10.0.0.9", "10.0.0.2", 50001, 443, testsupport::FromHex("43 8394c8f03e515708 02")));
  w.Add(kT0 + 2, 0, EthUdp("10.0.0.3", "10.0.0.2", 50002, 443, testsupport::FromHex("c0 6b3343cf 04 01020304 00 00 05")));
}

// DNS: a query and its answer with a CNAME chain and addresses, a second answer to the same
// query, an answer to no query, and an AAAA answer over IPv6.
void Dns(PcapWriter& w) {
  using testsupport::DnsMessage;
  w.Add(kT0, 0, EthUdp("10.0.0.5", "10.0.0.53", 33000, 53, DnsMessage().Id(7).Query().Question("www.example").Build()));
  const Bytes answer = DnsMessage()
                           .Id(7)
                           .Question("www.example")
                           .CNAME("www.example", "edge.example")
                           .A("edge.example", "192.0.2.80")
                           .A("edge.example", "192.0.2.81")
                           .Build();
  w.Add(kT0, 1000, EthUdp("10.0.0.53", "10.0.0.5", 53, 33000, answer));
  w.Add(kT0, 2000, EthUdp("10.0.0.53", "10.0.0.5", 53, 33000, answer));
  w.Add(kT0, 3000, EthUdp("10.0.0.53", "10.0.0.6", 53, 33001, answer));
  w.Add(kT0, 4000, EthUdp("2001:db8::5", "2001:db8::53", 33002, 53,
                          DnsMessage().Id(9).Query().Question("v6.example", 28).Build()));
  w.Add(kT0, 5000, EthUdp("2001:db8::53", "2001:db8::5", 53, 33002,
                          DnsMessage().Id(9).Question("v6.example", 28).AAAA("v6.example", "2001:db8::80").Build()));
}

// Times out of the plausible range and out of order, and a flow long enough to be written
// early under small limits.
void Times(PcapWriter& w) {
  const std::string c = "10.1.0.1", s = "10.1.0.2";
  w.Add(1000, 0, EthTcp(c, s, 42000, 80, 1, kAck));         // before 2020
  w.Add(4000000000u, 0, EthTcp(c, s, 42000, 80, 2, kAck));  // far in the future
  for (std::uint32_t i = 0; i < 14; ++i) w.Add(kT0 + (i % 3 == 0 ? 0 : i), i * 1000, EthTcp(c, s, 42000, 80, 3 + i, kAck));
  w.Add(kT0 - 350, 0, EthTcp(c, s, 42000, 80, 40, kAck));  // before the flow's window
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  PcapWriter all;
  const auto one = [&](const std::string& name, void (*fill)(PcapWriter&)) {
    PcapWriter w;
    fill(w);
    Write(dir, name + ".pcap", w.bytes());
    fill(all);
  };
  one("tcp_splits", TcpSplits);
  one("carry", Carry);
  one("quic", Quic);
  one("dns", Dns);
  one("times", Times);
  Write(dir, "all.pcap", all.bytes());
  Write(dir, "all.pcap.gz", Gzip(all.bytes()));
  PcapWriter big_endian_ns(1, true, true);
  TcpSplits(big_endian_ns);
  Write(dir, "tcp_splits_be_ns.pcap", big_endian_ns.bytes());
  return 0;
}
