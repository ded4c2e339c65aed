/*
 * Turns raw packet addresses into the binary IPAddress, writes addresses and five-tuples as text,
 * and reads a decoded packet's five-tuple. FromBytes is the one builder used here, so every
 * address taken from a packet gets the IPv4-mapped folding. AppendTo does the writing that String
 * and FiveTuple::String both build on, appending digits through std::to_chars without temporary
 * strings.
 */
#include "commons/five_tuple.h"

#include <charconv>

#include "capture/ip_protocol.h"

namespace commons {

namespace {

// A 16-byte address that starts with these 12 bytes keeps only its last 4 and becomes IPv4.
constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void AppendDecimal(std::string& out, unsigned v) {
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Lower-case hex without leading zeros, as RFC 5952 writes each group: 0x0db8 gives "db8".
void AppendHex16(std::string& out, unsigned v) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

}  // namespace

IPAddress IPAddress::FromBytes(std::span<const std::uint8_t> raw) {
  IPAddress a;
  // Any size other than 4 or 16 leaves len 0, the empty address.
  if (raw.size() == 4) {
    std::memcpy(a.bytes.data(), raw.data(), 4);
    a.len = 4;
  } else if (raw.size() == 16) {
    if (std::memcmp(raw.data(), kV4MappedPrefix, sizeof kV4MappedPrefix) == 0) {
      std::memcpy(a.bytes.data(), raw.data() + 12, 4);
      a.len = 4;
    } else {
      std::memcpy(a.bytes.data(), raw.data(), 16);
      a.len = 16;
    }
  }
  return a;
}

void IPAddress::AppendTo(std::string& out) const {
  if (len == 4) {
    for (int i = 0; i < 4; ++i) {
      if (i) out.push_back('.');
      AppendDecimal(out, bytes[i]);
    }
    return;
  }
  if (len != 16) return;
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  // Longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best_start = -1, best_len = 0;
  // Example: the groups 2001 db8 0 0 1 0 0 1 have two zero runs of length 2, and the strict >
  // keeps the first (best_start 2, best_len 2). A single zero group stays "0".
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i >= 2 && j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.append("::");
      // Together with the loop's ++i this steps past the whole run, so the example gives
      // "2001:db8::1:0:0:1".
      i += best_len - 1;
      continue;
    }
    // No ':' straight after the run, because "::" already ends with one; with no run best_start is
    // -1, so this test never matches for i > 0.
    if (i > 0 && i != best_start + best_len) out.push_back(':');
    AppendHex16(out, groups[i]);
  }
}

std::string IPAddress::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

std::string FiveTuple::String() const {
  std::string s;
  s.reserve(64);
  ClientIP.AppendTo(s);
  s.push_back(':');
  AppendDecimal(s, ClientPort);
  s.append("->");
  ServerIP.AppendTo(s);
  s.push_back(':');
  AppendDecimal(s, ServerPort);
  s.append("->(Protocol: ");
  AppendDecimal(s, Protocol);
  s.push_back(')');
  return s;
}

std::pair<FiveTuple, bool> GetFiveTupleFromPacket(capture::Packet& packet) {
  const capture::Layers& l = packet.GetLayers();
  // IPv4 is taken before IPv6 when both are present.
  const capture::IPLayer* ip = l.ipv4.present ? &l.ipv4 : l.ipv6.present ? &l.ipv6 : nullptr;
  if (!ip) return {FiveTuple{}, false};
  FiveTuple t;
  // TCP is taken before UDP; anything else gives no five-tuple.
  if (l.tcp.present) {
    t.ClientPort = l.tcp.src_port;
    t.ServerPort = l.tcp.dst_port;
    t.Protocol = capture::kProtoTCP;
  } else if (l.udp.present) {
    t.ClientPort = l.udp.src_port;
    t.ServerPort = l.udp.dst_port;
    t.Protocol = capture::kProtoUDP;
  } else {
    return {FiveTuple{}, false};
  }
  t.ClientIP = IPAddress::FromBytes(ip->src);
  t.ServerIP = IPAddress::FromBytes(ip->dst);
  return {t, true};
}

}  // namespace commons
