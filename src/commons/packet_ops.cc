/*
 * Builds a five-tuple from a packet's decoded layers, taking the sender as client and the receiver
 * as server; a packet lacking an IP layer or a TCP/UDP layer yields an empty tuple and false.
 */
#include "commons/packet_ops.h"

#include "capture/ip_protocol.h"

namespace commons {

std::pair<FiveTuple, bool> GetFiveTupleFromPacket(capture::Packet& packet) {
  const capture::Layers& l = packet.GetLayers();
  // IPv4 is preferred when both IP layers are present.
  const capture::IPLayer* ip = l.ipv4.present ? &l.ipv4 : l.ipv6.present ? &l.ipv6 : nullptr;
  if (!ip) return {FiveTuple{}, false};
  FiveTuple t;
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
