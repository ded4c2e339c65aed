// The packet five-tuple, its reverse, its text and the address text.
#include "commons/five_tuple.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unordered_set>

#include "commons/key_hasher.h"
#include "support/fixtures.h"
#include "support/held_packet.h"

namespace {

using commons::FiveTuple;
using commons::IPAddress;
using testsupport::Bytes;

// Wraps the raw frame in a held packet (second argument 0, link value defaulting to 1) and returns
// the tuple together with the flag that says whether the packet yielded one.
std::pair<FiveTuple, bool> TupleOf(const Bytes& frame, std::uint32_t link = 1) {
  testsupport::HeldPacket p(frame, 0, link);
  return commons::GetFiveTupleFromPacket(p.packet);
}

TEST(AddressText, FormsOfBothFamilies) {
  struct Case {
    const char* in;
    const char* text;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.100.7", "10.0.100.7"},
      {"::ffff:192.0.2.1", "192.0.2.1"},              // IPv4-mapped: dotted quad
      {"::c000:201", "::c000:201"},                   // IPv4-compatible: no dotted tail
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:0:1:0:0:0", "2001:db8:0:0:1::"},   // longer run wins
      {"::", "::"},
      {"::1", "::1"},
      {"fe80:0:0:0:0:0:0:1", "fe80::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays 0
      {"2001:DB8:AAAA:0BBB:CCCC:DDDD:EEEE:FFFF", "2001:db8:aaaa:bbb:cccc:dddd:eeee:ffff"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"0:0:1:0:0:0:0:0", "0:0:1::"},
  };
  // Each case turns the text into raw address bytes through the fixture and checks the text that
  // String() gives back, so the expectations cover zero-run compression, lower-case hex and
  // dropped leading zeros.
  for (const auto& c : cases) {
    Bytes raw = testsupport::IpAddr(c.in);
    EXPECT_EQ(IPAddress::FromBytes(raw).String(), c.text) << c.in;
  }
  // A five-byte buffer is neither an IPv4 nor an IPv6 length, so it gets empty text, just like a
  // default-built address.
  EXPECT_EQ(IPAddress::FromBytes(Bytes(5, 1)).String(), "");
  EXPECT_EQ(IPAddress{}.String(), "");
}

// Unordered containers need equal keys to hash equally, so the mapped and plain forms must match
// both as addresses and inside a tuple's hash.
TEST(AddressText, EqualTextsMeanEqualKeys) {
  IPAddress mapped = IPAddress::FromBytes(testsupport::IpAddr("::ffff:192.0.2.1"));
  IPAddress plain = IPAddress::FromBytes(testsupport::IpAddr("192.0.2.1"));
  EXPECT_EQ(mapped, plain);
  FiveTuple a{mapped, plain, 1, 2, 6}, b{plain, plain, 1, 2, 6};
  EXPECT_EQ(a, b);
  EXPECT_EQ(commons::FiveTupleHash{}(a), commons::FiveTupleHash{}(b));
}

// Equality looks at the address's own bytes: a difference in any byte of either half of an
// IPv6 address counts, and so does the length, while bytes past the length do not.
TEST(AddressText, EqualityComparesEveryAddressByteAndTheLength) {
  // All six texts differ, so each ordered pair must compare equal exactly when it is the same
  // entry, 36 checks in all.
  const char* addrs[] = {"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2", "2001:db9::1", "::"};
  for (const char* x : addrs)
    for (const char* y : addrs)
      EXPECT_EQ(IPAddress::FromBytes(testsupport::IpAddr(x)) == IPAddress::FromBytes(testsupport::IpAddr(y)),
                std::strcmp(x, y) == 0)
          << x << " vs " << y;
  IPAddress v4 = IPAddress::FromBytes(testsupport::IpAddr("0.0.0.0"));
  // Four zero bytes and sixteen zero bytes differ only in length, and the default address differs
  // from both.
  EXPECT_FALSE(v4 == IPAddress::FromBytes(testsupport::IpAddr("::")));
  EXPECT_FALSE(v4 == IPAddress{});
  // The copy keeps the four-byte length, so a byte written further on must not affect equality.
  IPAddress tail = v4;
  tail.bytes[9] = 7;  // past the length
  EXPECT_EQ(tail, v4);
}

TEST(FiveTupleFromPacket, TcpOverIpv4WithTextAndReverse) {
  // The SYN's source becomes the client and its destination the server; the text joins client,
  // server and protocol with arrows.
  auto [t, ok] = TupleOf(testsupport::EthTcp("192.0.2.10", "198.51.100.7", 51000, 443, 1, testsupport::kSyn));
  ASSERT_TRUE(ok);
  EXPECT_EQ(t.ClientIP.String(), "192.0.2.10");
  EXPECT_EQ(t.ServerIP.String(), "198.51.100.7");
  EXPECT_EQ(t.ClientPort, 51000);
  EXPECT_EQ(t.ServerPort, 443);
  EXPECT_EQ(t.Protocol, 6);
  EXPECT_EQ(t.String(), "192.0.2.10:51000->198.51.100.7:443->(Protocol: 6)");
  // The answer's tuple is the reverse: addresses and ports swapped, protocol kept.
  auto [r, ok_r] = TupleOf(testsupport::EthTcp("198.51.100.7", "192.0.2.10", 443, 51000, 9, testsupport::kSyn));
  ASSERT_TRUE(ok_r);
  EXPECT_EQ(r.String(), "198.51.100.7:443->192.0.2.10:51000->(Protocol: 6)");
  // The tuple depends on direction: a reply's tuple is not equal to the request's.
  EXPECT_NE(r, t);
}

TEST(FiveTupleFromPacket, UdpOverIpv6Text) {
  auto [t, ok] = TupleOf(testsupport::EthUdp("2001:db8::1", "2001:db8:0:0:1:0:0:1", 5000, 443));
  ASSERT_TRUE(ok);
  // IPv6 addresses appear in compressed form, with the port appended after one more colon.
  EXPECT_EQ(t.String(), "2001:db8::1:5000->2001:db8::1:0:0:1:443->(Protocol: 17)");
}

TEST(FiveTupleFromPacket, Ipv4MappedIpv6GivesTheIpv4Tuple) {
  // IPv4-mapped addresses in the IPv6 headers give exactly the tuple of the plain IPv4 packet,
  // protocol included.
  auto [t6, ok6] = TupleOf(testsupport::EthTcp("::ffff:192.0.2.1", "::ffff:192.0.2.2", 1000, 443, 0, 0));
  auto [t4, ok4] = TupleOf(testsupport::EthTcp("192.0.2.1", "192.0.2.2", 1000, 443, 0, 0));
  ASSERT_TRUE(ok6 && ok4);
  EXPECT_EQ(t6, t4);
  EXPECT_EQ(t6.String(), "192.0.2.1:1000->192.0.2.2:443->(Protocol: 6)");
}

TEST(FiveTupleFromPacket, PacketsWithoutOne) {
  using testsupport::Ethernet;
  using testsupport::IpPacket;
  // ICMP (protocol 1) carries no ports, so it yields no tuple.
  Bytes icmp = Ethernet(IpPacket("192.0.2.1", "192.0.2.2", 1, Bytes(8, 0)), false);
  Bytes frag = testsupport::EthUdp("192.0.2.1", "192.0.2.2", 53, 53, Bytes(100, 0));
  // Both fragments come from one UDP frame; byte 14 + 6 is the IPv4 flags and fragment-offset
  // field just after the 14-byte Ethernet header.
  Bytes first = frag, later = frag;
  first[14 + 6] = 0x20;  // more fragments, offset 0
  later[14 + 7] = 0x10;  // offset, last fragment
  // An ARP ethertype, padded to 42 bytes, which is the 14-byte Ethernet header plus a 28-byte ARP
  // body.
  Bytes arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, 0x08, 0x06};
  arp.resize(42, 0);
  // With no TCP bytes at all there is no tuple, unlike the cut-short header tested below.
  Bytes empty_tcp = Ethernet(IpPacket("192.0.2.1", "192.0.2.2", 6, {}), false);
  Bytes sctp = Ethernet(IpPacket("192.0.2.1", "192.0.2.2", 132, Bytes(12, 0)), false);
  for (const Bytes* f : {&icmp, &first, &later, &arp, &empty_tcp, &sctp}) {
    auto [t, ok] = TupleOf(*f);
    EXPECT_FALSE(ok);
    // A failure leaves the default tuple, whose empty addresses print as nothing before each ":0".
    EXPECT_EQ(t, FiveTuple{});
    EXPECT_EQ(t.String(), ":0->:0->(Protocol: 0)");
  }
}

TEST(FiveTupleFromPacket, CutShortTcpHeaderGivesPortsZero) {
  Bytes f = testsupport::EthTcp("192.0.2.1", "192.0.2.2", 1000, 443, 0, 0);
  // Keeps 10 of the 20 TCP header bytes: the flag stays true and the protocol is set, but both
  // ports still read zero.
  f.resize(14 + 20 + 10);
  auto [t, ok] = TupleOf(f);
  ASSERT_TRUE(ok);
  EXPECT_EQ(t.Protocol, 6);
  EXPECT_EQ(t.ClientPort, 0);
  EXPECT_EQ(t.ServerPort, 0);
}

TEST(FiveTupleFromPacket, TunnelsMixLevels) {
  using testsupport::Ethernet;
  using testsupport::IpPacket;
  // One inner IPv4/TCP packet is reused in three kinds of wrapping.
  Bytes inner_tcp = IpPacket("10.0.0.1", "10.0.0.2", 6, testsupport::TcpSegment(1234, 80, 0, 0, {}));
  // IP in IP: outer addresses, inner ports.
  auto [a, ok_a] = TupleOf(Ethernet(IpPacket("192.0.2.1", "192.0.2.2", 4, inner_tcp), false));
  ASSERT_TRUE(ok_a);
  EXPECT_EQ(a.String(), "192.0.2.1:1234->192.0.2.2:80->(Protocol: 6)");
  // IPv6 carrying IPv4: the inner IPv4 addresses.
  auto [b, ok_b] = TupleOf(Ethernet(IpPacket("2001:db8::1", "2001:db8::2", 4, inner_tcp), true));
  ASSERT_TRUE(ok_b);
  EXPECT_EQ(b.String(), "10.0.0.1:1234->10.0.0.2:80->(Protocol: 6)");
  // UDP outside, TCP inside (VXLAN): TCP wins at any depth.
  Bytes vxlan = {0x08, 0, 0, 0, 0, 0, 1, 0};
  Bytes inner_eth = Ethernet(inner_tcp, false);
  vxlan.insert(vxlan.end(), inner_eth.begin(), inner_eth.end());
  auto [c, ok_c] = TupleOf(testsupport::EthUdp("192.0.2.1", "192.0.2.2", 40000, 4789, vxlan));
  ASSERT_TRUE(ok_c);
  EXPECT_EQ(c.String(), "192.0.2.1:1234->192.0.2.2:80->(Protocol: 6)");
}

TEST(FiveTupleHash, SpreadsKeysThatDifferInOneField) {
  std::unordered_set<std::size_t> seen;
  IPAddress a = IPAddress::FromBytes(testsupport::IpAddr("10.0.0.1"));
  IPAddress b = IPAddress::FromBytes(testsupport::IpAddr("10.0.0.2"));
  // Varying only the client port must give 1000 distinct hashes.
  for (std::uint16_t port = 0; port < 1000; ++port)
    seen.insert(commons::FiveTupleHash{}(FiveTuple{a, b, port, 443, 6}));
  EXPECT_EQ(seen.size(), 1000u);
  // Swapping client and server changes the hash, in line with the direction-sensitive equality.
  EXPECT_NE(commons::FiveTupleHash{}(FiveTuple{a, b, 1, 2, 6}), commons::FiveTupleHash{}(FiveTuple{b, a, 1, 2, 6}));
}

}  // namespace
