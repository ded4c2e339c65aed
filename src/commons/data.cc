/*
 * Builds the text forms and hashes of addresses and five-tuples. IPAddress keeps 4 or 16 bytes and
 * folds IPv4-mapped IPv6 to 4, so one IPv4 host has a single form. AppendTo writes dotted decimal
 * or compressed hex groups, and FiveTuple::String joins two addresses and ports. KeyHasher draws a
 * per-process secret from the system. FiveTupleHash feeds it both addresses and one packed word.
 * TakeForEarlySave splits a flow's packets from its fields.
 */
#include "commons/data.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ostream>

namespace commons {

namespace {

constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

void AppendDecimal(std::string& out, unsigned v) {
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendHex16(std::string& out, unsigned v) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, r.ptr);
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const SmallText& t) { return os << t.view(); }

IPAddress IPAddress::FromBytes(std::span<const std::uint8_t> raw) {
  IPAddress a;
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
  // Any other length appends nothing.
  if (len != 16) return;
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  // Longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs. For example, groups 1,0,0,2,0,0,3,4
    // print as "1::2:0:0:3:4", and a lone zero group stays "0".
    if (j - i >= 2 && j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.append("::");
      i += best_len - 1;
      continue;
    }
    // The group right after "::" gets no colon because "::" already supplies one. A run at the end
    // prints as "1::".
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

// The loop retries on EINTR and on a return of zero bytes, and stops on any other error. Whatever
// bytes arrived stay in k, and the fallback XORs the clock values and a stack address over them.
KeyHasher::Secret KeyHasher::DrawSecret() {
  std::uint64_t k[2] = {0, 0};
  std::size_t got = 0;
  auto* out = reinterpret_cast<std::uint8_t*>(k);
  while (got < sizeof k) {
    ssize_t n = getrandom(out + got, sizeof k - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof k) {
    // No system random source (a kernel without getrandom): the clocks and the address that
    // address-space randomisation picked still differ from run to run.
    k[0] ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    k[1] ^= static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
            reinterpret_cast<std::uintptr_t>(&got);
  }
  return Secret{k[0], k[1]};
}

// Full 8-byte words are added as they are. The remaining 0 to 7 bytes are zero-padded with the
// length's low eight bits ORed in at bit 56, so "ab" and "ab\0" differ, and an empty span still
// adds one word.
void KeyHasher::AddBytes(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    Add(w);
  }
  std::uint64_t tail = 0;
  if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  Add(tail | (std::uint64_t{bytes.size() & 0xff} << 56));
}

std::size_t FiveTupleHash::operator()(const FiveTuple& t) const noexcept {
  KeyHasher h;
  h.Add(t.ClientIP);
  h.Add(t.ServerIP);
  // Client port goes in bits 48-63, server port in 32-47, protocol from bit 16, and the two
  // address lengths in bits 8-15 and 0-7.
  h.Add((std::uint64_t{t.ClientPort} << 48) | (std::uint64_t{t.ServerPort} << 32) | (std::uint64_t{t.Protocol} << 16) |
        (std::uint64_t{t.ClientIP.len} << 8) | t.ServerIP.len);
  return h.Finish();
}

// Only the FlowFields part is copied. Packets is moved out with std::exchange, leaving f holding
// an empty PacketList.
Flow TakeForEarlySave(Flow& f) {
  Flow taken;
  static_cast<FlowFields&>(taken) = f;
  taken.Packets = std::exchange(f.Packets, PacketList());
  return taken;
}

}  // namespace commons
