// The layer decoder: one walk from the link layer inwards that records the outermost IPv4,
// IPv6, TCP and UDP layer, and the sizes the headers give for the transport layer a flow takes. Each step reads its
// header within the bytes it was given and hands the rest inwards; a header that does not fit, or a protocol it does
// not know, ends the walk with the layers found so far.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "capture/byte_order.h"
#include "capture/ip_protocol.h"
#include "capture/packet.h"

namespace capture {

namespace {

using Bytes = std::span<const std::uint8_t>;

// What the next header is.
enum class Next {
  kStop,
  kEthernet,
  kEtherType,  // `ethertype` says
  kIPv4,
  kIPv6,
  kIPByVersion,  // the version nibble says (raw IP, MPLS, GTP-U)
  kIPProto,      // `ipproto` says (after an IP header or an IPv6 extension header)
  kPPP,
  kMPLS,
  kGRE,
  kTCP,
  kUDP,
};

struct Walker {
  Layers& out;
  Bytes data;
  Next next = Next::kStop;
  std::uint16_t ethertype = 0;
  std::uint8_t ipproto = 0;
  bool in_ipv6_chain = false;  // extension headers are walked only after an IPv6 header
  // The innermost IP header met so far: where it starts and the length it declares.
  const std::uint8_t* ip_start = nullptr;
  std::uint32_t ip_length = 0;

  void FromEtherType(std::uint16_t t) {
    ethertype = t;
    next = Next::kEtherType;
  }

  void Step() {
    switch (next) {
      case Next::kStop: return;
      case Next::kEthernet: return Ethernet();
      case Next::kEtherType: return EtherType();
      case Next::kIPv4: return IPv4();
      case Next::kIPv6: return IPv6();
      case Next::kIPByVersion: return IPByVersion();
      case Next::kIPProto: return IPProto();
      case Next::kPPP: return PPP();
      case Next::kMPLS: return MPLS();
      case Next::kGRE: return GRE();
      case Next::kTCP: return TCP();
      case Next::kUDP: return UDP();
    }
  }

  void Stop() { next = Next::kStop; }

  void Ethernet() {
    if (data.size() < 14) return Stop();
    std::uint16_t t = LoadBe16(data.data() + 12);
    data = data.subspan(14);
    if (t < 0x0600) return Stop();  // 802.3 length field: LLC follows, no IP here
    FromEtherType(t);
  }

  void EtherType() {
    switch (ethertype) {
      case 0x0800: next = Next::kIPv4; return;
      case 0x86DD: next = Next::kIPv6; return;
      case 0x8100:  // 802.1Q
      case 0x88A8:  // 802.1ad
      case 0x9100:  // older QinQ
        if (data.size() < 4) return Stop();
        ethertype = LoadBe16(data.data() + 2);
        data = data.subspan(4);
        return;
      case 0x8847:
      case 0x8848: next = Next::kMPLS; return;
      case 0x8864: {  // PPPoE session: 6-byte header, then PPP
        if (data.size() < 6) return Stop();
        data = data.subspan(6);
        next = Next::kPPP;
        return;
      }
      case 0x6558: next = Next::kEthernet; return;  // transparent Ethernet bridging
      case 0x880B: next = Next::kPPP; return;
      case 0x88BE:  // ERSPAN type II: 8-byte header, then the mirrored frame
        if (data.size() < 8) return Stop();
        data = data.subspan(8);
        next = Next::kEthernet;
        return;
      default: return Stop();
    }
  }

  void IPByVersion() {
    if (data.empty()) return Stop();
    switch (data[0] >> 4) {
      case 4: next = Next::kIPv4; return;
      case 6: next = Next::kIPv6; return;
      default: return Stop();
    }
  }

  void PPP() {
    // Serial links recorded as PPP often carry Cisco HDLC instead: address 0x0F (unicast) or
    // 0x8F (broadcast), control 0, then an Ethernet type.
    if (data.size() >= 4 && (data[0] == 0x0F || data[0] == 0x8F) && data[1] == 0) {
      ethertype = LoadBe16(data.data() + 2);
      data = data.subspan(4);
      next = Next::kEtherType;
      return;
    }
    // Address and control bytes (FF 03) may precede the protocol, which may be compressed
    // to one byte (an odd first byte).
    if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0x03) data = data.subspan(2);
    if (data.empty()) return Stop();
    std::uint16_t proto;
    if (data[0] & 1) {
      proto = data[0];
      data = data.subspan(1);
    } else {
      if (data.size() < 2 || !(data[1] & 1)) return Stop();
      proto = LoadBe16(data.data());
      data = data.subspan(2);
    }
    switch (proto) {
      case 0x0021: next = Next::kIPv4; return;
      case 0x0057: next = Next::kIPv6; return;
      case 0x0281:
      case 0x0283: next = Next::kMPLS; return;
      default: return Stop();
    }
  }

  void MPLS() {
    for (;;) {
      if (data.size() < 4) return Stop();
      bool bottom = data[2] & 1;
      data = data.subspan(4);
      if (bottom) break;
    }
    next = Next::kIPByVersion;  // the label stack does not say what it carries
  }

  void IPv4() {
    // A header of another version under the IPv4 type is damage, not IPv4.
    if (data.size() < 20 || (data[0] >> 4) != 4) return Stop();
    const std::uint8_t* h = data.data();
    std::size_t ihl = std::size_t(h[0] & 0x0F) * 4;
    std::size_t total = LoadBe16(h + 2);
    // A total length of 0 is what segmentation offload leaves: the packet is what was captured.
    if (total == 0) total = data.size();
    if (total < 20 || ihl < 20 || ihl > total || ihl > data.size()) return Stop();
    ip_start = h;
    ip_length = static_cast<std::uint32_t>(total);
    if (!out.ipv4.present) {
      out.ipv4.present = true;
      out.ipv4.src = data.subspan(12, 4);
      out.ipv4.dst = data.subspan(16, 4);
    }
    std::uint16_t frag = LoadBe16(h + 6);
    bool fragment = (frag & 0x2000) || (frag & 0x1FFF);
    if (total < data.size()) data = data.first(total);
    data = data.subspan(ihl);
    if (fragment) return Stop();  // a fragment has no transport layer of its own
    ipproto = h[9];
    in_ipv6_chain = false;
    next = Next::kIPProto;
  }

  void IPv6() {
    if (data.size() < 40 || (data[0] >> 4) != 6) return Stop();
    const std::uint8_t* h = data.data();
    if (!out.ipv6.present) {
      out.ipv6.present = true;
      out.ipv6.src = data.subspan(8, 16);
      out.ipv6.dst = data.subspan(24, 16);
    }
    std::size_t plen = LoadBe16(h + 4);
    ipproto = h[6];
    data = data.subspan(40);
    // A payload length of 0 is legal only for a jumbogram, announced in a hop-by-hop option.
    if (plen == 0) {
      if (ipproto != kProtoHopByHop) return Stop();
      std::size_t jumbo;
      if (!JumboLength(jumbo)) return Stop();
      plen = jumbo;
    }
    ip_start = h;
    ip_length = static_cast<std::uint32_t>(std::min<std::size_t>(plen + 40, UINT32_MAX));
    if (plen < data.size()) data = data.first(plen);
    in_ipv6_chain = true;
    next = Next::kIPProto;
  }

  // The jumbo payload length from the hop-by-hop header at the front of `data`.
  bool JumboLength(std::size_t& len) const {
    if (data.size() < 8) return false;
    std::size_t hlen = (std::size_t(data[1]) + 1) * 8;
    if (hlen > data.size()) return false;
    const std::uint8_t* p = data.data() + 2;
    const std::uint8_t* end = data.data() + hlen;
    while (p < end) {
      if (p[0] == 0) {  // Pad1
        ++p;
        continue;
      }
      if (end - p < 2 || end - p < 2 + p[1]) return false;
      if (p[0] == 0xC2 && p[1] == 4) {
        len = LoadBe32(p + 2);
        return true;
      }
      p += 2 + p[1];
    }
    return false;
  }

  void IPProto() {
    if (data.empty()) return Stop();  // nothing inside: no further layer
    switch (ipproto) {
      case kProtoTCP: next = Next::kTCP; return;
      case kProtoUDP: next = Next::kUDP; return;
      case kProtoIPv4: next = Next::kIPv4; return;
      case kProtoIPv6: next = Next::kIPv6; return;
      case kProtoGRE: next = Next::kGRE; return;
      case kProtoAH: {
        if (data.size() < 8) return Stop();
        std::size_t len = (std::size_t(data[1]) + 2) * 4;
        if (len > data.size()) return Stop();
        ipproto = data[0];
        data = data.subspan(len);
        return;
      }
      case kProtoHopByHop:
      case kProtoRouting:
      case kProtoDestOpts: {
        if (!in_ipv6_chain || data.size() < 8) return Stop();
        std::size_t len = (std::size_t(data[1]) + 1) * 8;
        if (len > data.size()) return Stop();
        ipproto = data[0];
        data = data.subspan(len);
        return;
      }
      case kProtoFragment: return Stop();  // a fragment has no transport layer of its own
      default: return Stop();
    }
  }

  void GRE() {
    if (data.size() < 4) return Stop();
    const std::uint8_t* h = data.data();
    std::uint16_t flags = LoadBe16(h);
    std::uint16_t proto = LoadBe16(h + 2);
    std::size_t off = 4;
    bool checksum = flags & 0x8000, routing = flags & 0x4000, key = flags & 0x2000, seq = flags & 0x1000,
         ack = flags & 0x0080;
    if (checksum || routing) off += 4;
    if (key) off += 4;
    if (seq) off += 4;
    if (routing) {
      // Source route entries: address family, offset, length, then the entry; a zero
      // family with length zero ends the list.
      for (;;) {
        if (data.size() < off + 4) return Stop();
        std::uint16_t family = LoadBe16(h + off);
        std::uint8_t sre_len = h[off + 3];
        off += 4;
        if (family == 0 && sre_len == 0) break;
        off += sre_len;
      }
    }
    if (ack) off += 4;
    if (data.size() < off) return Stop();
    data = data.subspan(off);
    FromEtherType(proto);
  }

  void TCP() {
    out.tcp.present = true;
    // A TCP layer is always the flow's: it takes the sizes over from an outer UDP layer.
    out.sizes = {ip_length, 0};
    // A header cut short by the capture counts as TCP with every field zero.
    if (data.size() < 20) return Stop();
    const std::uint8_t* h = data.data();
    out.tcp.src_port = LoadBe16(h);
    out.tcp.dst_port = LoadBe16(h + 2);
    out.tcp.seq = LoadBe32(h + 4);
    std::uint8_t flags = h[13];
    out.tcp.flags = flags;
    out.tcp.fin = flags & 0x01;
    out.tcp.syn = flags & 0x02;
    out.tcp.rst = flags & 0x04;
    out.tcp.ack = flags & 0x10;
    std::size_t offset = std::size_t(h[12] >> 4) * 4;
    if (offset >= 20 && offset <= data.size()) out.tcp.payload = data.subspan(offset);
    // What the IP length leaves after the IP headers and this one. TCP is only reached through
    // an IP header, which starts earlier in the same bytes.
    if (offset >= 20 && ip_start != nullptr) {
      const std::size_t headers = static_cast<std::size_t>(h - ip_start) + offset;
      if (ip_length > headers) out.sizes.payload_length = static_cast<std::uint32_t>(ip_length - headers);
    }
    Stop();
  }

  void UDP() {
    bool first = !out.udp.present;
    if (first) {
      out.udp.present = true;
      out.sizes = {ip_length, 0};
    }
    if (data.size() < 8) return Stop();  // cut short: UDP with every field zero
    const std::uint8_t* h = data.data();
    std::uint16_t sport = LoadBe16(h), dport = LoadBe16(h + 2);
    std::size_t len = LoadBe16(h + 4);
    Bytes payload;
    if (len >= 8) payload = data.subspan(8, std::min(len, data.size()) - 8);
    else if (len == 0) payload = data.subspan(8);  // as for jumbograms: all that follows
    else {
      // A length below the header's own: the ports stand, there is no payload.
    }
    if (first) {
      out.udp.src_port = sport;
      out.udp.dst_port = dport;
      out.udp.payload = payload;
      if (len >= 8) out.sizes.payload_length = static_cast<std::uint32_t>(len - 8);
    }
    if (len != 0 && len < 8) return Stop();
    data = payload;
    // Tunnels are known by their port, destination first.
    if (!UDPTunnel(dport)) UDPTunnel(sport);
  }

  bool UDPTunnel(std::uint16_t port) {
    switch (port) {
      case 4789:  // VXLAN: 8-byte header, then an Ethernet frame
        if (data.size() < 8) {
          Stop();
          return true;
        }
        data = data.subspan(8);
        next = Next::kEthernet;
        return true;
      case 6081: {  // Geneve: 8 bytes plus options, then the protocol type says
        if (data.size() < 8) {
          Stop();
          return true;
        }
        std::size_t len = 8 + std::size_t(data[0] & 0x3F) * 4;
        std::uint16_t proto = LoadBe16(data.data() + 2);
        if (data.size() < len) {
          Stop();
          return true;
        }
        data = data.subspan(len);
        FromEtherType(proto);
        return true;
      }
      case 2152:  // GTP-U
        GTPU();
        return true;
      default: Stop(); return false;
    }
  }

  void GTPU() {
    if (data.size() < 8) return Stop();
    const std::uint8_t* h = data.data();
    if ((h[0] >> 5) != 1) return Stop();  // version 1 only
    std::size_t off = 8;
    if (h[0] & 0x07) {  // sequence number, N-PDU number or extension header present
      off = 12;
      if (data.size() < off) return Stop();
      std::uint8_t ext = h[11];
      while ((h[0] & 0x04) && ext != 0) {
        // Extension headers: a length in 4-byte units that covers the length byte itself
        // and the next extension type at the end.
        if (data.size() < off + 1) return Stop();
        std::size_t len = std::size_t(h[off]) * 4;
        if (len == 0 || data.size() < off + len) return Stop();
        off += len;
        ext = h[off - 1];
      }
    }
    data = data.subspan(off);
    next = Next::kIPByVersion;
  }
};

// PPI (Per-Packet Information) header: version, flags, header length (little-endian, the
// header included) and the link type of the packet after it.
constexpr std::size_t kPpiHeaderBytes = 8;

// Reads the link-layer header of `data`, a record of `link_type`, and sets where the walk
// goes on. False when the link type is not one the decoder reads (for PPI: when the packet it
// carries is not); a header cut short, or a content the decoder does not follow (another
// address family), only ends the walk.
bool LinkLayer(std::uint32_t link_type, Bytes data, Walker& w) {
  switch (link_type) {
    case kLinkEthernet: w.next = Next::kEthernet; return true;
    case kLinkNull:
    case kLinkLoop: {
      // The address family in the byte order of the capturing machine (network order for
      // OpenBSD loop); the families are small, so the first two bytes tell the order.
      if (data.size() < 4) return true;
      std::uint32_t fam = (data[0] == 0 && data[1] == 0) ? LoadBe32(data.data()) : LoadLe32(data.data());
      w.data = data.subspan(4);
      if (fam == 2) w.next = Next::kIPv4;
      else if (fam == 24 || fam == 28 || fam == 30) w.next = Next::kIPv6;  // BSD AF_INET6 values
      return true;
    }
    case kLinkRaw:
    case kLinkRawAlt12:
    case kLinkRawAlt14: w.next = Next::kIPByVersion; return true;
    case kLinkIPv4: w.next = Next::kIPv4; return true;
    case kLinkIPv6: w.next = Next::kIPv6; return true;
    case kLinkPPP:
    case kLinkPPPHDLC: w.next = Next::kPPP; return true;
    case kLinkCiscoHDLC:
      if (data.size() < 4) return true;
      w.data = data.subspan(4);
      w.FromEtherType(LoadBe16(data.data() + 2));
      return true;
    case kLinkLinuxSLL:
      if (data.size() < 16) return true;
      w.data = data.subspan(16);
      w.FromEtherType(LoadBe16(data.data() + 14));
      return true;
    case kLinkLinuxSLL2:
      if (data.size() < 20) return true;
      w.data = data.subspan(20);
      w.FromEtherType(LoadBe16(data.data()));
      return true;
    case kLinkPPI: {
      if (data.size() < kPpiHeaderBytes) return true;
      const std::size_t len = LoadLe16(data.data() + 2);
      const std::uint32_t inner = LoadLe32(data.data() + 4);
      if (len < kPpiHeaderBytes || len > data.size()) return true;
      // The packet it carries is read as a record of its own link type; PPI inside PPI is not.
      if (inner == kLinkPPI) return false;
      w.data = data.subspan(len);
      return LinkLayer(inner, w.data, w);
    }
    default: return false;
  }
}

}  // namespace

void DecodeLayers(std::uint32_t link_type, std::span<const std::uint8_t> data, Layers& out) {
  Walker w{out, data};
  if (!LinkLayer(link_type, data, w)) return;
  // Every step consumes header bytes or ends the walk; the bound is only a backstop.
  for (int steps = 0; steps < 256 && w.next != Next::kStop; ++steps) w.Step();
}

bool DecodesLinkType(std::uint32_t link_type, std::span<const std::uint8_t> data) {
  Layers unused;
  Walker w{unused, data};
  return LinkLayer(link_type, data, w);
}

}  // namespace capture
