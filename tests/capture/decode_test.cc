// The layer decoder: link types, encapsulations and the rules for fragments, cut-short
// headers, IP and UDP lengths. Each case is a frame and the layers it must give.
#include <gtest/gtest.h>

#include <cstring>

#include "capture/packet.h"
#include "support/fixtures.h"

namespace {

using capture::Layers;
using testsupport::Bytes;
using testsupport::Concat;
using testsupport::IpAddr;
using testsupport::IpPacket;
using testsupport::PutU16BE;
using testsupport::PutU32BE;
using testsupport::TcpSegment;
using testsupport::UdpDatagram;

// Decodes into a fresh Layers. The result holds views into the frame's bytes, so every case keeps
// its frame alive while its layers are read.
Layers Decode(std::uint32_t link, const Bytes& frame) {
  Layers l;
  capture::DecodeLayers(link, frame, l);
  return l;
}

std::string Addr(std::span<const std::uint8_t> a) {
  std::string s;
  for (std::size_t i = 0; i < a.size(); ++i) s += (i ? "." : "") + std::to_string(a[i]);
  return s;
}

// Twelve bytes of MAC addresses, then the EtherType in big-endian, which makes a 14-byte header.
// That is why later cases reach the IPv4 header at offset 14, and its total length at 14 + 2 and
// 14 + 3.
Bytes Eth(std::uint16_t type, const Bytes& payload) {
  Bytes b = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  PutU16BE(b, type);
  return Concat({b, payload});
}
// A six-byte run: the tag protocol id, a tag control word of 100, then the EtherType of what
// follows. After a protocol field that holds a TPID, it continues the tag.
Bytes Tag(std::uint16_t tpid, std::uint16_t inner_type) {
  Bytes b;
  PutU16BE(b, tpid);
  PutU16BE(b, 100);  // VLAN id
  PutU16BE(b, inner_type);
  return b;
}
// An IPv4 packet with protocol 6 carrying a SYN segment with sequence number 1000 and optional
// payload.
Bytes V4Tcp(const std::string& s, const std::string& d, std::uint16_t sp, std::uint16_t dp, const Bytes& pl = {}) {
  return IpPacket(s, d, 6, TcpSegment(sp, dp, 1000, testsupport::kSyn, pl));
}
// An IPv4 packet with protocol 17 carrying a UDP datagram.
Bytes V4Udp(const std::string& s, const std::string& d, std::uint16_t sp, std::uint16_t dp, const Bytes& pl = {}) {
  return IpPacket(s, d, 17, UdpDatagram(sp, dp, pl));
}
Bytes Be16(std::uint16_t v) {
  Bytes b;
  PutU16BE(b, v);
  return b;
}
Bytes Be32(std::uint32_t v) {
  Bytes b;
  PutU32BE(b, v);
  return b;
}

// What a case expects; empty address text means no such layer.
struct Want {
  // v4_src is the expected IPv4 source as dotted text. v6_present is "yes" when an IPv6 layer must
  // be found.
  std::string v4_src, v6_present;
  // The expected source ports of the TCP and UDP layers.
  int tcp_sport = -1, udp_sport = -1;  // -1: no such layer
};

// Each absent layer maps to the same sentinel as in Want ("" or -1). One comparison per layer then
// checks presence and value together, and SCOPED_TRACE tags any failure with the case's intent.
void Check(const char* intent, const Layers& l, const Want& w) {
  SCOPED_TRACE(intent);
  EXPECT_EQ(l.ipv4.present ? Addr(l.ipv4.src) : "", w.v4_src);
  EXPECT_EQ(l.ipv6.present ? "yes" : "", w.v6_present);
  EXPECT_EQ(l.tcp.present ? l.tcp.src_port : -1, w.tcp_sport);
  EXPECT_EQ(l.udp.present ? l.udp.src_port : -1, w.udp_sport);
}

// A PPI header: version 0, flags 0, its length and the link type of the packet after it, the
// two numbers little-endian.
Bytes Ppi(std::uint32_t link, std::uint16_t length = 8) {
  // Two zero bytes for version and flags, then the length and link type. The default length of 8
  // covers the fixed header alone; a larger length claims fields that the decoder must skip.
  Bytes b = {0, 0};
  testsupport::PutU16LE(b, length);
  testsupport::PutU32LE(b, link);
  return b;
}

TEST(Decode, LinkTypes) {
  // IPv4 TCP from port 1111, so a TCP source port of 1111 shows the payload after the link header
  // was found.
  Bytes ip = V4Tcp("192.0.2.1", "192.0.2.2", 1111, 443);
  // IPv6 UDP from port 2222, so the UDP source port tells an IPv6 decode apart from an IPv4 one.
  Bytes ip6 = IpPacket("2001:db8::1", "2001:db8::2", 17, UdpDatagram(2222, 443, {}));
  // Fourteen zero bytes fill the cooked v1 header up to its protocol field. The two bytes appended
  // next act as that protocol, and a TPID there leads into the VLAN tag that Tag builds.
  Bytes sll(14, 0);
  // A cooked v2 header puts its protocol first, then 18 more bytes, for 20 in all.
  Bytes sll2 = Concat({Be16(0x0800), Bytes(18, 0)});
  // Each case pairs a link type number with a record. The null link type is tried with its family
  // in both byte orders and with both IPv6 family values. Link type 229 carrying IPv4 must give
  // nothing, and PPI with length 20 must skip 12 field bytes before its packet. PPI nested in PPI,
  // a PPI length past the record or under 8, fewer than 8 bytes, and an EtherType of 0x0040 (a
  // length, not a type) all give no layers.
  struct Case {
    const char* intent;
    std::uint32_t link;
    Bytes frame;
    Want want;
  } cases[] = {
      {"ethernet", 1, Eth(0x0800, ip), {"192.0.2.1", "", 1111, -1}},
      {"null, little-endian AF_INET", 0, Concat({{2, 0, 0, 0}, ip}), {"192.0.2.1", "", 1111, -1}},
      {"null, big-endian AF_INET6 (30)", 0, Concat({{0, 0, 0, 30}, ip6}), {"", "yes", -1, 2222}},
      {"null, AF_INET6 24", 0, Concat({{24, 0, 0, 0}, ip6}), {"", "yes", -1, 2222}},
      {"null, unknown family", 0, Concat({{7, 0, 0, 0}, ip}), {"", "", -1, -1}},
      {"openbsd loop", 108, Concat({{0, 0, 0, 2}, ip}), {"192.0.2.1", "", 1111, -1}},
      {"raw 101 v4", 101, ip, {"192.0.2.1", "", 1111, -1}},
      {"raw 101 v6", 101, ip6, {"", "yes", -1, 2222}},
      {"raw 12", 12, ip, {"192.0.2.1", "", 1111, -1}},
      {"raw 14", 14, ip6, {"", "yes", -1, 2222}},
      {"ipv4 228", 228, ip, {"192.0.2.1", "", 1111, -1}},
      {"ipv6 229", 229, ip6, {"", "yes", -1, 2222}},
      {"ipv6 229 holding v4 is not v6", 229, ip, {"", "", -1, -1}},
      {"linux cooked v1", 113, Concat({sll, Be16(0x0800), ip}), {"192.0.2.1", "", 1111, -1}},
      {"linux cooked v1 with vlan", 113, Concat({sll, Tag(0x8100, 0x86DD), ip6}), {"", "yes", -1, 2222}},
      {"linux cooked v2", 276, Concat({sll2, ip}), {"192.0.2.1", "", 1111, -1}},
      {"ppp, two-byte protocol", 9, Concat({{0x00, 0x21}, ip}), {"192.0.2.1", "", 1111, -1}},
      {"ppp, address/control and compressed protocol", 9, Concat({{0xFF, 0x03, 0x57}, ip6}), {"", "yes", -1, 2222}},
      {"ppp in hdlc framing", 50, Concat({{0xFF, 0x03, 0x00, 0x21}, ip}), {"192.0.2.1", "", 1111, -1}},
      {"cisco hdlc", 104, Concat({{0x0F, 0x00, 0x08, 0x00}, ip}), {"192.0.2.1", "", 1111, -1}},
      {"cisco hdlc recorded as ppp", 9, Concat({{0x8F, 0x00, 0x86, 0xDD}, ip6}), {"", "yes", -1, 2222}},
      {"ppi holding ethernet", 192, Concat({Ppi(1), Eth(0x0800, ip)}), {"192.0.2.1", "", 1111, -1}},
      {"ppi with fields after its fixed header",
       192,
       Concat({Ppi(101, 20), Bytes(12, 0xEE), ip6}),
       {"", "yes", -1, 2222}},
      {"ppi holding linux cooked v2", 192, Concat({Ppi(276), sll2, ip}), {"192.0.2.1", "", 1111, -1}},
      {"ppi holding a link type not decoded", 192, Concat({Ppi(105), Eth(0x0800, ip)}), {"", "", -1, -1}},
      {"ppi inside ppi", 192, Concat({Ppi(192), Ppi(1), Eth(0x0800, ip)}), {"", "", -1, -1}},
      {"ppi header length past the record", 192, Concat({Ppi(1, 200), Eth(0x0800, ip)}), {"", "", -1, -1}},
      {"ppi header length below its fixed header", 192, Concat({Ppi(1, 4), Eth(0x0800, ip)}), {"", "", -1, -1}},
      {"ppi cut inside its header", 192, Bytes(7, 0), {"", "", -1, -1}},
      {"unknown link type", 147, Eth(0x0800, ip), {"", "", -1, -1}},
      {"ethernet cut inside its header", 1, Bytes(13, 0), {"", "", -1, -1}},
      {"802.3 length field", 1, Eth(0x0040, ip), {"", "", -1, -1}},
      {"arp", 1, Eth(0x0806, Bytes(28, 0)), {"", "", -1, -1}},
  };
  // Every case reuses the same Want shape, so one loop checks them all.
  for (const auto& c : cases) Check(c.intent, Decode(c.link, c.frame), c.want);
}

// Which records belong to a link type the decoder does not read, and the names such link types
// are told by. A damaged record of a link type it reads is not one of them.
TEST(Decode, LinkTypesNotDecoded) {
  // One well-formed Ethernet frame serves every case. Only the link type and any PPI wrapping
  // change.
  const Bytes frame = Eth(0x0800, V4Tcp("192.0.2.1", "192.0.2.2", 1111, 443));
  // decoded says whether DecodesLinkType counts the record as belonging to a link type it reads.
  // An empty or short record of such a type still counts. A PPI record that is too short, or whose
  // length overruns, counts as decoded even though it names 802.11 inside. Only a whole PPI header
  // that fits is judged by the link type it holds.
  struct Case {
    const char* intent;
    std::uint32_t link;
    Bytes record;
    bool decoded;
  } cases[] = {
      {"ethernet", 1, frame, true},
      {"ethernet, empty", 1, {}, true},
      {"null, too short for its family", 0, {2, 0}, true},
      {"802.11", 105, frame, false},
      {"an unassigned number", 4242, frame, false},
      {"ppi holding ethernet", 192, Concat({Ppi(1), frame}), true},
      {"ppi holding 802.11", 192, Concat({Ppi(105), frame}), false},
      {"ppi inside ppi", 192, Concat({Ppi(192), Ppi(1), frame}), false},
      {"ppi cut inside its header", 192, Bytes(5, 0), true},
      {"ppi whose length runs past the record", 192, Concat({Ppi(105, 900), frame}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(capture::DecodesLinkType(c.link, c.record), c.decoded) << c.intent;
  // LinkTypeName maps numbers to fixed names. Any number without a name, including the largest
  // 32-bit value, gives "unknown".
  EXPECT_STREQ(capture::LinkTypeName(1), "ETHERNET");
  EXPECT_STREQ(capture::LinkTypeName(0), "NULL");
  EXPECT_STREQ(capture::LinkTypeName(105), "IEEE802_11");
  EXPECT_STREQ(capture::LinkTypeName(192), "PPI");
  EXPECT_STREQ(capture::LinkTypeName(276), "LINUX_SLL2");
  EXPECT_STREQ(capture::LinkTypeName(4242), "unknown");
  EXPECT_STREQ(capture::LinkTypeName(0xFFFFFFFF), "unknown");
}

TEST(Decode, Encapsulations) {
  Bytes tcp = V4Tcp("10.0.0.1", "10.0.0.2", 1234, 80);
  Bytes tcp6 = IpPacket("2001:db8::1", "2001:db8::2", 6, TcpSegment(4321, 443, 1, 0, {}));
  // Builds a GRE header: the flags-and-version word, the protocol type, the optional fields passed
  // as extra, then the carried packet.
  auto gre = [](std::uint16_t flags, std::uint16_t proto, const Bytes& extra, const Bytes& inner) {
    return Concat({Be16(flags), Be16(proto), extra, inner});
  };
  // GTP-U with first byte 0x30: version 1 with no optional fields. It has message type 0xFF, a
  // length equal to the carried bytes, and tunnel id 7, then the packet.
  Bytes gtp_plain = Concat({{0x30, 0xFF}, Be16(static_cast<std::uint16_t>(tcp.size())), Be32(7), tcp});
  // First byte 0x34 also sets the extension flag, which adds four bytes: sequence, N-PDU and a
  // next-extension type of 0x85. The extension then has length 1 (four bytes) and ends with a zero
  // next type. Its length field is 0, yet the carried TCP must still be found.
  Bytes gtp_ext = Concat({{0x34, 0xFF}, Be16(0), Be32(7), {0, 0, 0, 0x85}, {1, 0x10, 0x09, 0x00}, tcp});
  // An eight-byte VXLAN header with its flag byte 0x08 and network id 1, then a whole Ethernet
  // frame.
  Bytes vxlan = Concat({{0x08, 0, 0, 0, 0, 0, 1, 0}, Eth(0x0800, tcp)});
  // Geneve's first byte 0x01 gives an option length of one four-byte word. Protocol 0x6558 marks
  // an Ethernet frame inside. After the network id come the four option bytes that must be
  // skipped.
  Bytes geneve = Concat({{0x01, 0x00}, Be16(0x6558), {0, 0, 1, 0}, Bytes(4, 0), Eth(0x0800, tcp)});
  // The expected layers show that each kind of layer keeps its first occurrence. The outer IPv4
  // source wins in 4in4, while IPv4 found only inside an IPv6 tunnel is reported. For VXLAN,
  // Geneve and GTP-U the UDP port is the outer one and the TCP is inner. MPLS labels are skipped
  // until the bottom-of-stack bit in the second label. UDP on other ports, and TCP quoted in ICMP,
  // yield no inner transport.
  struct Case {
    const char* intent;
    Bytes frame;
    Want want;
  } cases[] = {
      {"802.1Q", Eth(0x8100, Concat({{0x00, 0x64}, Be16(0x0800), tcp})), {"10.0.0.1", "", 1234, -1}},
      {"802.1ad over 802.1Q",
       Eth(0x88A8, Concat({{0, 1}, Be16(0x8100), {0, 2}, Be16(0x0800), tcp})),
       {"10.0.0.1", "", 1234, -1}},
      {"mpls, two labels",
       Eth(0x8847, Concat({{0, 0x01, 0x00, 0x40}, {0, 0x02, 0x01, 0x40}, tcp})),
       {"10.0.0.1", "", 1234, -1}},
      {"pppoe session",
       Eth(0x8864, Concat({{0x11, 0, 0, 1}, Be16(static_cast<std::uint16_t>(tcp.size() + 2)), {0x00, 0x21}, tcp})),
       {"10.0.0.1", "", 1234, -1}},
      {"gre carrying ipv4",
       Eth(0x0800, IpPacket("192.0.2.1", "192.0.2.2", 47, gre(0, 0x0800, {}, tcp))),
       {"192.0.2.1", "", 1234, -1}},
      {"gre with checksum, key and sequence carrying ethernet",
       Eth(0x86DD, IpPacket("2001:db8::a", "2001:db8::b", 47, gre(0xB000, 0x6558, Bytes(12, 0), Eth(0x0800, tcp)))),
       {"10.0.0.1", "yes", 1234, -1}},
      {"gre version 1 with ack carrying ppp",
       Eth(0x0800, IpPacket("192.0.2.1", "192.0.2.2", 47,
                            gre(0x3081, 0x880B, Bytes(12, 0), Concat({{0xFF, 0x03, 0x00, 0x57}, tcp6})))),
       {"192.0.2.1", "yes", 4321, -1}},
      {"4in4: outer addresses, inner ports",
       Eth(0x0800, IpPacket("192.0.2.1", "192.0.2.2", 4, tcp)),
       {"192.0.2.1", "", 1234, -1}},
      {"6in4", Eth(0x0800, IpPacket("192.0.2.1", "192.0.2.2", 41, tcp6)), {"192.0.2.1", "yes", 4321, -1}},
      {"4in6: the inner ipv4 is the first ipv4",
       Eth(0x86DD, IpPacket("2001:db8::a", "2001:db8::b", 4, tcp)),
       {"10.0.0.1", "yes", 1234, -1}},
      {"6in6", Eth(0x86DD, IpPacket("2001:db8::a", "2001:db8::b", 41, tcp6)), {"", "yes", 4321, -1}},
      {"vxlan: outer udp, inner tcp",
       Eth(0x0800, V4Udp("192.0.2.1", "192.0.2.2", 50000, 4789, vxlan)),
       {"192.0.2.1", "", 1234, 50000}},
      {"vxlan known by its source port",
       Eth(0x0800, V4Udp("192.0.2.1", "192.0.2.2", 4789, 50000, vxlan)),
       {"192.0.2.1", "", 1234, 4789}},
      {"geneve with options",
       Eth(0x0800, V4Udp("192.0.2.1", "192.0.2.2", 50001, 6081, geneve)),
       {"192.0.2.1", "", 1234, 50001}},
      {"gtp-u", Eth(0x0800, V4Udp("192.0.2.1", "192.0.2.2", 2152, 2152, gtp_plain)), {"192.0.2.1", "", 1234, 2152}},
      {"gtp-u with an extension header",
       Eth(0x0800, V4Udp("192.0.2.1", "192.0.2.2", 2152, 2152, gtp_ext)),
       {"192.0.2.1", "", 1234, 2152}},
      {"udp elsewhere carries nothing decoded",
       Eth(0x0800, V4Udp("192.0.2.1", "192.0.2.2", 5000, 5001, tcp)),
       {"192.0.2.1", "", -1, 5000}},
      {"icmp error quoting a header: no transport",
       Eth(0x0800, IpPacket("192.0.2.1", "192.0.2.2", 1, Concat({{3, 3, 0, 0, 0, 0, 0, 0}, tcp}))),
       {"192.0.2.1", "", -1, -1}},
  };
  // All encapsulation cases start from an Ethernet frame.
  for (const auto& c : cases) Check(c.intent, Decode(1, c.frame), c.want);
}

// Builds an IPv6 packet whose extension headers chain in order: each next-header byte names the
// following header, and the last names `last`.
Bytes V6WithExt(std::vector<std::pair<std::uint8_t, Bytes>> ext, std::uint8_t last, const Bytes& l4) {
  // ext: (header type, body after next-header and length bytes), padded to 8 bytes.
  Bytes chain;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    // The final extension header points to the transport protocol given by `last`.
    std::uint8_t next = i + 1 < ext.size() ? ext[i + 1].first : last;
    Bytes h = {next, 0};
    h.insert(h.end(), ext[i].second.begin(), ext[i].second.end());
    while (h.size() % 8) h.push_back(0);
    // The length byte counts 8-byte units beyond the first. A 6-byte body pads to 8 and gives 0; a
    // 14-byte body pads to 16 and gives 1.
    h[1] = static_cast<std::uint8_t>(h.size() / 8 - 1);
    chain.insert(chain.end(), h.begin(), h.end());
  }
  chain.insert(chain.end(), l4.begin(), l4.end());
  // With no extension headers, the IPv6 next header is `last` itself.
  return IpPacket("2001:db8::1", "2001:db8::2", ext.empty() ? last : ext[0].first, chain);
}

TEST(Decode, IpRules) {
  Bytes seg = TcpSegment(1234, 80, 5, testsupport::kAck, testsupport::ToBytes("hello"));
  // Writes the flags-and-fragment-offset word into bytes 6 and 7. If total_override is not 0xFFFF,
  // it also writes the total length into bytes 2 and 3. In the cases, 0x4000 is don't-fragment
  // alone, 0x2000 is more-fragments, 0x0010 is an offset of 16, and 0x00B9 is an offset of 185
  // with no more-fragments flag.
  auto v4 = [&](std::uint16_t frag, std::uint16_t total_override, const Bytes& l4, std::uint8_t proto = 6) {
    Bytes p = IpPacket("10.0.0.1", "10.0.0.2", proto, l4);
    p[6] = frag >> 8;
    p[7] = frag & 0xFF;
    if (total_override != 0xFFFF) {
      p[2] = total_override >> 8;
      p[3] = total_override & 0xFF;
    }
    return Eth(0x0800, p);
  };
  Bytes v4_options = IpPacket("10.0.0.1", "10.0.0.2", 6, seg);
  // IHL 6 gives a 24-byte header. Four option bytes go in at offset 20 and the total length's low
  // byte grows by 4, which cannot carry for this small packet.
  v4_options[0] = 0x46;
  v4_options.insert(v4_options.begin() + 20, {1, 1, 1, 0});
  v4_options[3] += 4;
  Bytes bad_version = IpPacket("10.0.0.1", "10.0.0.2", 6, seg);
  // Version nibble 5 with a valid IHL, so only the version rejects it.
  bad_version[0] = 0x55;
  Bytes short_ihl = IpPacket("10.0.0.1", "10.0.0.2", 6, seg);
  // IHL 4 claims a 16-byte header, below the minimum of 20.
  short_ihl[0] = 0x44;
  // The total length of 19 drops IPv4 entirely. A total length of 30 keeps 10 TCP bytes, which
  // give TCP with port 0; 20 leaves no TCP at all. 22 bytes of a 24-byte header give nothing. On
  // IPv6, a fragment header with offset 0, with or without its more-fragments bit, hides the
  // transport layer, as does next header 59. 39 bytes are one short of the fixed header.
  struct Case {
    const char* intent;
    Bytes frame;
    Want want;
  } cases[] = {
      {"plain", v4(0, 0xFFFF, seg), {"10.0.0.1", "", 1234, -1}},
      {"don't-fragment flag is not a fragment", v4(0x4000, 0xFFFF, seg), {"10.0.0.1", "", 1234, -1}},
      {"first fragment (more fragments)", v4(0x2000, 0xFFFF, seg), {"10.0.0.1", "", -1, -1}},
      {"later fragment (offset)", v4(0x0010, 0xFFFF, seg), {"10.0.0.1", "", -1, -1}},
      {"last fragment", v4(0x00B9, 0xFFFF, UdpDatagram(53, 53, Bytes(40, 0)), 17), {"10.0.0.1", "", -1, -1}},
      {"total length 0 means all captured", v4(0, 0, seg), {"10.0.0.1", "", 1234, -1}},
      {"total length below the header", v4(0, 19, seg), {"", "", -1, -1}},
      {"total length ends inside the tcp header", v4(0, 30, seg), {"10.0.0.1", "", 0, -1}},
      {"total length leaves no payload", v4(0, 20, seg), {"10.0.0.1", "", -1, -1}},
      {"header with options", Eth(0x0800, v4_options), {"10.0.0.1", "", 1234, -1}},
      {"header length below 20", Eth(0x0800, short_ihl), {"", "", -1, -1}},
      {"version other than 4", Eth(0x0800, bad_version), {"", "", -1, -1}},
      {"ipv4 cut inside its header", Eth(0x0800, Bytes(v4_options.begin(), v4_options.begin() + 22)), {"", "", -1, -1}},
      {"ipv6 hop-by-hop, routing, destination options",
       Eth(0x86DD, V6WithExt({{0, {1, 0, 0, 0, 0, 0}}, {43, {0, 0, 0, 0, 0, 0}}, {60, Bytes(14, 1)}}, 6, seg)),
       {"", "yes", 1234, -1}},
      {"ipv6 fragment header",
       Eth(0x86DD, V6WithExt({{44, {0, 0, 0, 0, 0, 1}}}, 17, UdpDatagram(1, 2, {}))),
       {"", "yes", -1, -1}},
      {"ipv6 atomic fragment", Eth(0x86DD, V6WithExt({{44, {0, 0, 0, 0, 0, 0}}}, 6, seg)), {"", "yes", -1, -1}},
      {"ipv6 no next header", Eth(0x86DD, V6WithExt({}, 59, seg)), {"", "yes", -1, -1}},
      {"ipv6 cut inside its header", Eth(0x86DD, Bytes(39, 0x60)), {"", "", -1, -1}},
  };
  // All IP rule cases are Ethernet frames.
  for (const auto& c : cases) Check(c.intent, Decode(1, c.frame), c.want);
}

TEST(Decode, TcpFieldsAndPayload) {
  Bytes seg = TcpSegment(51000, 443, 0xDEADBEEF, testsupport::kSyn | testsupport::kAck, testsupport::ToBytes("abc"));
  // The layers are views into the frame, so each frame is kept in a variable.
  Bytes plain = Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 6, seg));
  // With no IP or TCP options, the payload is the three bytes after a 20-byte TCP header.
  auto l = Decode(1, plain);
  ASSERT_TRUE(l.tcp.present);
  EXPECT_EQ(l.tcp.src_port, 51000);
  EXPECT_EQ(l.tcp.dst_port, 443);
  EXPECT_EQ(l.tcp.seq, 0xDEADBEEFu);
  EXPECT_TRUE(l.tcp.syn && l.tcp.ack && !l.tcp.fin && !l.tcp.rst);
  EXPECT_EQ(std::string(l.tcp.payload.begin(), l.tcp.payload.end()), "abc");

  // Options: the payload starts after the data offset.
  Bytes opt = seg;
  // A data offset of 7 words is a 28-byte header. The eight inserted bytes are an MSS option of
  // 1460 and then NOP, NOP, NOP, end.
  opt[12] = 7 << 4;
  opt.insert(opt.begin() + 20, {2, 4, 5, 0xB4, 1, 1, 1, 0});
  Bytes with_options = Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 6, opt));
  l = Decode(1, with_options);
  EXPECT_EQ(std::string(l.tcp.payload.begin(), l.tcp.payload.end()), "abc");

  // Bytes after the IP total length (Ethernet padding) are not payload.
  Bytes padded = Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 6, seg));
  // Six trailing bytes lie outside the IPv4 total length, so the payload stays at 3.
  padded.resize(padded.size() + 6, 0);
  l = Decode(1, padded);
  EXPECT_EQ(l.tcp.payload.size(), 3u);

  // A data offset past the captured bytes keeps the header fields, not a payload.
  Bytes far = seg;
  // A data offset of 15 words, 60 bytes, is more than the 23 segment bytes present.
  far[12] = 15 << 4;
  Bytes far_frame = Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 6, far));
  l = Decode(1, far_frame);
  EXPECT_EQ(l.tcp.src_port, 51000);
  EXPECT_TRUE(l.tcp.payload.empty());

  // Cut short: ten bytes of header are TCP with every field zero.
  Bytes cut = Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 6, seg));
  // Ethernet 14 plus IPv4 20 plus 10 of the 20 TCP header bytes. Even so, the IP header still
  // declares the full segment.
  cut.resize(14 + 20 + 10);
  l = Decode(1, cut);
  ASSERT_TRUE(l.tcp.present);
  EXPECT_EQ(l.tcp.src_port, 0);
  EXPECT_EQ(l.tcp.seq, 0u);
  EXPECT_FALSE(l.tcp.syn);
  EXPECT_TRUE(l.tcp.payload.empty());
}

TEST(Decode, UdpLengthRules) {
  // len_field replaces the UDP length, payload sets the bytes built in, and extra_captured adds
  // bytes of 0x43 after the datagram.
  auto udp = [](std::uint16_t len_field, std::size_t payload, std::size_t extra_captured) {
    Bytes d = UdpDatagram(5000, 53, Bytes(payload, 0x42));
    d[4] = len_field >> 8;
    d[5] = len_field & 0xFF;
    Bytes frame = Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 17, d));
    // IP total length 0 so that everything captured belongs to the datagram.
    frame[14 + 2] = frame[14 + 3] = 0;
    frame.resize(frame.size() + extra_captured, 0x43);
    return Decode(1, frame);
  };
  // Payload sizes follow the UDP length, capped at what was captured. 18 gives 8 + 10, so all 10
  // bytes; 12 gives 4; 100 is capped at 10. Length 0 takes everything after the header: 10 plus 5
  // extra is 15. Length 7, below the 8-byte header, keeps the ports with no payload.
  struct Case {
    const char* intent;
    Layers l;
    std::size_t payload;
    int sport;
  } cases[] = {
      {"length as captured", udp(18, 10, 0), 10, 5000},
      {"length shorter than captured", udp(12, 10, 0), 4, 5000},
      {"length longer than captured", udp(100, 10, 0), 10, 5000},
      {"length 0: everything that follows", udp(0, 10, 5), 15, 5000},
      {"length below the header: ports, no payload", udp(7, 10, 0), 0, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    ASSERT_TRUE(c.l.udp.present);
    EXPECT_EQ(c.l.udp.payload.size(), c.payload);
    EXPECT_EQ(c.l.udp.src_port, c.sport);
    EXPECT_EQ(c.l.udp.dst_port, 53);
  }
  // Cut short: UDP with zero fields; an empty IP payload: no UDP at all.
  Bytes frame = Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 17, UdpDatagram(5000, 53, {})));
  // Leaves five of the eight UDP header bytes.
  frame.resize(frame.size() - 3);
  auto l = Decode(1, frame);
  EXPECT_TRUE(l.udp.present);
  EXPECT_EQ(l.udp.src_port, 0);
  // An IP packet with protocol 17 but no bytes after its header gives no UDP layer.
  l = Decode(1, Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 17, {})));
  EXPECT_FALSE(l.udp.present);
}

// The sizes a flow's totals take: the declared length of the IP packet right around the flow's
// transport header, and the payload the headers give, whatever the capture cut off; a header
// that declares too little gives a payload of 0.
TEST(Decode, TransportSizesComeFromTheHeaders) {
  // Total length 20 + 20 + 5 = 45, payload 5, and flags ACK|PSH, which is 0x18.
  Bytes seg = TcpSegment(1234, 80, 5, testsupport::kAck | testsupport::kPsh, testsupport::ToBytes("hello"));
  Bytes opts = seg;  // data offset 8 words: 12 bytes of options
  // A data offset of 8 words is 32 bytes. Twelve NOP bytes fill it, and the total length becomes
  // 20 + 32 + 5 = 57.
  opts[12] = 8 << 4;
  opts.insert(opts.begin() + 20, 12, 1);
  Bytes all_flags = seg;
  all_flags[13] = 0xFF;
  Bytes bad_offset = seg;
  // A data offset of 4 words is 16 bytes, below the minimum. The payload size becomes 0, but the
  // flags byte is still read.
  bad_offset[12] = 4 << 4;
  Bytes v4_opts = IpPacket("10.0.0.1", "10.0.0.2", 6, seg);
  // A 24-byte IPv4 header gives 24 + 20 + 5 = 49.
  v4_opts[0] = 0x46;
  v4_opts.insert(v4_opts.begin() + 20, {1, 1, 1, 0});
  v4_opts[3] += 4;
  Bytes snapped = Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 6, TcpSegment(1, 2, 3, 0, Bytes(1000, 7))));
  // Only 10 of 1000 payload bytes are kept. The sizes still come from the headers: 20 + 20 + 1000
  // = 1040 and a payload of 1000.
  snapped.resize(14 + 20 + 20 + 10);
  Bytes cut_header = Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 6, seg));
  // Twelve TCP bytes end before the flags byte, so flags and payload are 0 while the IP length
  // stays 45.
  cut_header.resize(14 + 20 + 12);
  Bytes tso = Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 6, seg));
  // With a zero total length, the captured bytes give the IP size. The 45 bytes plus 4 appended
  // make 49, and the payload is 5 + 4 = 9.
  tso[14 + 2] = tso[14 + 3] = 0;
  tso.resize(tso.size() + 4, 0);  // taken for the packet's own bytes
  // The IP total length stays at 20 + 8 + 10 = 38 whatever UDP length is written. The UDP length
  // then sets the payload size: 18 gives 10, 300 gives 292 even past the capture, and 5 or 0 give
  // 0. That zero differs from the view in the UDP length rules, where length 0 took all the bytes.
  auto udp_len = [](std::uint16_t len) {
    Bytes d = UdpDatagram(5000, 53, Bytes(10, 0x42));
    d[4] = len >> 8;
    d[5] = len & 0xFF;
    return Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 17, d));
  };
  // The inner packet is 20 + 20 + 30 = 70 bytes. The sizes for TCP inside VXLAN come from this
  // inner IP, with SYN flags of 0x02.
  Bytes inner = V4Tcp("192.168.0.1", "192.168.0.2", 1111, 443, Bytes(30, 0));
  Bytes vxlan_tcp =
      Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 17,
                           UdpDatagram(40000, 4789, Concat({{0x08, 0, 0, 0, 0, 0, 1, 0}, Eth(0x0800, inner)}))));
  // The inner UDP packet is 20 + 8 + 3 = 31 bytes. Here the outer UDP supplies the sizes: outer IP
  // 20 + 8 + VXLAN 8 + Ethernet 14 + 31 = 81, with payload 8 + 14 + 31 = 53.
  Bytes vxlan_udp =
      Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 17,
                           UdpDatagram(40000, 4789,
                                       Concat({{0x08, 0, 0, 0, 0, 0, 1, 0},
                                               Eth(0x0800, V4Udp("192.168.0.1", "192.168.0.2", 1, 2, Bytes(3, 0)))}))));
  // ip_length and payload_length are the expected sizes, and flags is the expected raw TCP flags
  // byte. UDP cases and cases with no transport layer expect 0.
  struct Case {
    const char* intent;
    Bytes frame;
    std::uint32_t ip_length, payload_length;
    std::uint8_t flags;
  } cases[] = {
      {"ipv4 tcp", Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 6, seg)), 45, 5, 0x18},
      {"tcp options are header", Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 6, opts)), 57, 5, 0x18},
      {"ipv4 options are header", Eth(0x0800, v4_opts), 49, 5, 0x18},
      {"all eight flags", Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 6, all_flags)), 45, 5, 0xFF},
      {"cut by the snap length: declared sizes", snapped, 1040, 1000, 0},
      {"tcp header cut short: no payload, no flags", cut_header, 45, 0, 0},
      {"data offset under 20: no payload", Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 6, bad_offset)), 45, 0, 0x18},
      {"ipv4 total length 0: the bytes captured", tso, 49, 9, 0x18},
      {"ipv4 total length ends inside the tcp header",
       [&] {
         Bytes f = Eth(0x0800, IpPacket("10.0.0.1", "10.0.0.2", 6, seg));
         // The total length becomes 30, since its high byte was already 0 for 45. That keeps 10
         // TCP bytes: the IP length is 30 as declared, with no payload or flags.
         f[14 + 3] = 30;
         return f;
       }(),
       30, 0, 0},
      {"ipv6 with extension headers", Eth(0x86DD, V6WithExt({{0, {1, 0, 0, 0, 0, 0}}, {60, Bytes(14, 1)}}, 6, seg)),
       40 + 8 + 16 + 25, 5, 0x18},
      {"udp", udp_len(18), 38, 10, 0},
      {"udp length past the datagram: as declared", udp_len(300), 38, 292, 0},
      {"udp length below 8", udp_len(5), 38, 0, 0},
      {"udp length 0", udp_len(0), 38, 0, 0},
      {"ipv6 udp", Eth(0x86DD, IpPacket("2001:db8::1", "2001:db8::2", 17, UdpDatagram(1, 2, Bytes(3, 0)))), 51, 3, 0},
      {"tcp in vxlan: the inner ip", vxlan_tcp, 20 + 20 + 30, 30, 0x02},
      {"udp in vxlan: the outer udp", vxlan_udp, static_cast<std::uint32_t>(20 + 8 + 8 + 14 + 31), 8 + 14 + 31, 0},
      {"no transport layer", Eth(0x0806, Bytes(28, 0)), 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    const Layers l = Decode(1, c.frame);
    // IPv6 with 8- and 16-byte extension headers gives 40 + 8 + 16 + 25 = 89.
    EXPECT_EQ(l.sizes.ip_length, c.ip_length);
    EXPECT_EQ(l.sizes.payload_length, c.payload_length);
    EXPECT_EQ(l.tcp.flags, c.flags);
  }
}

TEST(Decode, PacketDecodesLazilyOnceAndKeepsViewsIntoItsBytes) {
  Bytes frame = Eth(0x0800, V4Tcp("192.0.2.1", "192.0.2.2", 1, 2, testsupport::ToBytes("xy")));
  // The Packet is given a pointer into this frame. The payload check below then shows its layers
  // point into these same bytes.
  capture::Packet p(frame.data(), static_cast<std::uint32_t>(frame.size()), 42, 1);
  const Layers& a = p.GetLayers();
  const Layers& b = p.GetLayers();
  // The same address from both calls shows the layers are decoded once and kept.
  EXPECT_EQ(&a, &b);
  // The "xy" payload is the last two bytes of the frame.
  EXPECT_EQ(a.tcp.payload.data(), frame.data() + frame.size() - 2);
  EXPECT_EQ(p.Timestamp(), 42);
}

// Every prefix of some deeply encapsulated frames decodes into views that lie inside the
// bytes given (the sanitizer build also checks every read), and a TCP header that is whole
// in a prefix carries as payload exactly the captured bytes after it.
TEST(Decode, NeverReadsPastTheFrameOnAnyPrefix) {
  Bytes tcp = V4Tcp("10.0.0.1", "10.0.0.2", 1234, 80, Bytes(20, 1));
  // The first frame has a VLAN tag and then one MPLS label with its bottom-of-stack bit set. The
  // second has IPv6 with two extension headers, then GRE with flags 0xF000 and four bytes each of
  // checksum and offset, key, and sequence. The third is GTP-U with one two-word extension ending
  // in a zero next type.
  Bytes frames[] = {
      Eth(0x8100, Concat({{0, 1}, Be16(0x8847), {0, 0, 1, 0x40}, tcp})),
      Eth(0x86DD, V6WithExt({{0, {1, 0, 0, 0, 0, 0}}, {60, {1, 0, 0, 0, 0, 0}}}, 47,
                            // Checksum, key and sequence fields, then a source route of one entry and its end.
                            Concat({Be16(0xF000),
                                    Be16(0x6558),
                                    {0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0},
                                    {0x08, 0x00, 0, 4, 192, 0, 2, 1, 0, 0, 0, 0},
                                    Eth(0x0800, tcp)}))),
      Eth(0x0800, V4Udp("192.0.2.1", "192.0.2.2", 1, 2152,
                        Concat({{0x34, 0xFF, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0x85, 2, 0, 0, 0, 0, 0, 0, 0}, tcp}))),
  };
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    const Bytes& f = frames[i];
    // The whole frame reaches the inner segment, so the prefixes below cut through every layer.
    const Layers whole = Decode(1, f);
    ASSERT_TRUE(whole.tcp.present) << "frame " << i;
    ASSERT_EQ(whole.tcp.dst_port, 80) << "frame " << i;
    ASSERT_EQ(Bytes(whole.tcp.payload.begin(), whole.tcp.payload.end()), Bytes(20, 1)) << "frame " << i;
    // Each frame ends with the 20 payload bytes, so the payload starts this far from the start.
    const std::size_t tcp_payload_at = f.size() - 20;

    // Prefix length 0 and the whole frame are both tried.
    for (std::size_t n = 0; n <= f.size(); ++n) {
      SCOPED_TRACE("frame " + std::to_string(i) + ", first " + std::to_string(n) + " bytes");
      // Each prefix is copied into a buffer of exactly n bytes, so any read beyond it leaves the
      // allocation. A zero-length prefix still gets one byte so the pointer is valid.
      std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n == 0 ? 1 : n]);
      std::memcpy(exact.get(), f.data(), n);
      Layers l;
      capture::DecodeLayers(1, {exact.get(), n}, l);
      // An empty view may point anywhere. A non-empty view must lie wholly within the n bytes.
      const auto inside = [&](std::span<const std::uint8_t> v) {
        return v.empty() || (v.data() >= exact.get() && v.data() + v.size() <= exact.get() + n);
      };
      EXPECT_TRUE(inside(l.ipv4.src) && inside(l.ipv4.dst) && inside(l.ipv6.src) && inside(l.ipv6.dst));
      EXPECT_TRUE(inside(l.tcp.payload));
      EXPECT_TRUE(inside(l.udp.payload));
      // From here on the TCP header is whole. The payload view must start at the payload and hold
      // just the captured bytes, even though the IP and tunnel lengths declare more.
      if (n >= tcp_payload_at) {
        ASSERT_TRUE(l.tcp.present);
        EXPECT_EQ(l.tcp.dst_port, 80);
        EXPECT_EQ(l.tcp.payload.data(), exact.get() + tcp_payload_at);
        EXPECT_EQ(l.tcp.payload.size(), n - tcp_payload_at);
      } else {
        EXPECT_TRUE(l.tcp.payload.empty());
      }
    }
  }
}

}  // namespace
