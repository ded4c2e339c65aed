// A captured packet and its lazily decoded layers.
//
// A packet borrows its bytes from whoever handed it out (a packet batch keeps the bytes of its
// packets alive; see packet_batch.h). Layers are decoded on the first question (by whichever thread
// owns the packet then; a run decodes on the relay thread) in one walk from the link layer
// inwards, which records the outermost IPv4, IPv6, TCP and UDP layer, and the sizes the headers
// give for the transport layer a flow takes; the views point into the packet's own bytes, so
// they stay valid when the packet is moved.
#pragma once

#include <cstdint>
#include <span>

#include "capture/instant.h"

namespace capture {

struct IPLayer {
  bool present = false;
  std::span<const std::uint8_t> src;  // 4 bytes (IPv4) or 16 bytes (IPv6)
  std::span<const std::uint8_t> dst;
};

// A TCP header cut short by the capture (under 20 bytes) is present with every field zero
// and an empty payload.
struct TCPLayer {
  bool present = false;
  std::uint8_t flags = 0;  // the header's eight flag bits: CWR 0x80, ECE, URG, ACK, PSH, RST, SYN, FIN 0x01
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint32_t seq = 0;
  bool syn = false, ack = false, fin = false, rst = false;
  std::span<const std::uint8_t> payload;
};

// A UDP header cut short (under 8 bytes) is present with every field zero.
struct UDPLayer {
  bool present = false;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::span<const std::uint8_t> payload;
};

// What the headers say of the transport layer a flow takes (the TCP layer when there is one,
// else the UDP layer) and of the IP packet that carries it (the IP header right before it, which
// in a tunnel need not be the layer the five-tuple takes its addresses from). Lengths are the
// declared ones, whatever the capture cut off; a declared length too short for the headers gives
// a payload of 0.
struct TransportSizes {
  // IPv4 total length (the bytes captured from the IPv4 header on when it is 0, as segmentation
  // offload leaves it), or IPv6 payload length (a jumbogram's) + 40. 0 without a transport layer.
  std::uint32_t ip_length = 0;
  // TCP: ip_length less the IP headers (extension headers included) and the TCP header's data
  // offset; 0 for a header cut short by the capture or with a data offset under 20.
  // UDP: the UDP length less 8; 0 for a length under 8 or a header cut short.
  std::uint32_t payload_length = 0;
};

struct Layers {
  IPLayer ipv4;  // outermost IPv4 layer
  IPLayer ipv6;  // outermost IPv6 layer
  TCPLayer tcp;  // outermost TCP layer
  UDPLayer udp;  // outermost UDP layer
  TransportSizes sizes;
};

// Link types the decoder starts from (pcap LINKTYPE_* values).
enum LinkType : std::uint32_t {
  kLinkNull = 0,  // BSD loopback: 4-byte address family in host byte order
  kLinkEthernet = 1,
  kLinkPPP = 9,
  kLinkRawAlt12 = 12,  // raw IP on some systems
  kLinkRawAlt14 = 14,  // raw IP on OpenBSD
  kLinkPPPHDLC = 50,   // PPP in HDLC-like framing
  kLinkRaw = 101,      // raw IP, version nibble first
  kLinkCiscoHDLC = 104,
  kLinkLoop = 108,      // OpenBSD loopback: address family in network byte order
  kLinkLinuxSLL = 113,  // Linux cooked capture v1
  kLinkPPI = 192,       // Per-Packet Information header, then a packet of the link type it names
  kLinkIPv4 = 228,
  kLinkIPv6 = 229,
  kLinkLinuxSLL2 = 276,  // Linux cooked capture v2 (tcpdump -i any)
};

// Decodes `data` starting at `link_type` into `out` (which must be default-constructed).
// Never fails: an unknown link type or protocol ends decoding there.
void DecodeLayers(std::uint32_t link_type, std::span<const std::uint8_t> data, Layers& out);
// Whether DecodeLayers reads records of `link_type` (for PPI, whether it reads the packet that
// `data` carries, or cannot tell for a header cut short); a record of a link type it does not
// read gives no layers, whatever its bytes.
bool DecodesLinkType(std::uint32_t link_type, std::span<const std::uint8_t> data);
// The LINKTYPE_ name of `link_type` ("ETHERNET", "IEEE802_11", "PPI", ...) for the common
// ones, "unknown" for the others.
const char* LinkTypeName(std::uint32_t link_type);

class Packet {
 public:
  Packet() = default;
  // A packet whose bytes someone else keeps alive (a batch's slabs, a reader's current slab).
  Packet(const std::uint8_t* data, std::uint32_t caplen, Instant ts, std::uint32_t link_type)
      : data_(data), caplen_(caplen), link_type_(link_type), ts_(ts) {}

  Instant Timestamp() const { return ts_; }
  // Bytes present in the capture record.
  std::int64_t CaptureLength() const { return caplen_; }
  std::span<const std::uint8_t> Data() const { return {data_, caplen_}; }
  std::uint32_t LinkType() const { return link_type_; }

  // Decodes on first use; later calls return the same layers.
  const Layers& GetLayers() {
    if (!decoded_) {
      DecodeLayers(link_type_, Data(), layers_);
      decoded_ = true;
    }
    return layers_;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint32_t caplen_ = 0;
  std::uint32_t link_type_ = kLinkEthernet;
  Instant ts_ = kZeroInstant;
  bool decoded_ = false;
  Layers layers_;
};

}  // namespace capture
