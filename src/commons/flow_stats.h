// Per-direction totals of a flow's packets, for the optional columns of the merged-flows CSV
// (--flow-stats), and the text of those columns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "capture/packet.h"
#include "commons/capture_time.h"
#include "commons/cell_text.h"
#include "commons/five_tuple.h"

namespace commons {

// Column names of the flow-stats group, in the order they follow the fixed columns.
inline constexpr std::array<std::string_view, 14> kFlowStatsColumns = {
    "SrcIP",    "SrcPort",  "DstIP",    "DstPort",       "Protocol",      "Duration",  "Packets0",
    "Packets1", "IpBytes0", "IpBytes1", "PayloadBytes0", "PayloadBytes1", "TcpFlags0", "TcpFlags1"};

// A flow's totals, by direction (0: in the FiveTuple's orientation). Counts every packet row of
// the flow, over all its early writes; the byte counts are the lengths the headers declare
// (capture::TransportSizes), whatever the capture cut off.
struct FlowStats {
  std::uint64_t Packets[2] = {0, 0};
  std::uint64_t IpBytes[2] = {0, 0};
  std::uint64_t PayloadBytes[2] = {0, 0};
  std::uint8_t TcpFlags[2] = {0, 0};  // every TCP flag bit seen in that direction

  void Add(std::uint8_t direction, const capture::Layers& l) {
    const std::size_t d = direction & 1;
    ++Packets[d];
    IpBytes[d] += l.sizes.ip_length;
    PayloadBytes[d] += l.sizes.payload_length;
    TcpFlags[d] |= l.tcp.flags;
  }
};

// Room for the text of every cell of the group.
struct FlowStatsCellRoom {
  std::string src, dst;
  char src_port[8], dst_port[8], protocol[4], duration[kCsvTimeMax];
  char counts[6][24];
  char flags[2][8];
};

// The group's cells of a flow with key `ft`, first and last packet `start` and `end`, and totals
// `s`, written into `room`. Duration is the difference of the microseconds the StartTime and
// EndTime texts show, so that it equals their difference exactly; TcpFlags are 8 characters,
// CEUAPRSF, '.' for a flag never seen, and empty for a UDP flow.
std::array<std::string_view, kFlowStatsColumns.size()> FlowStatsCells(const FiveTuple& ft, Instant start, Instant end,
                                                                      const FlowStats& s, FlowStatsCellRoom& room);

}  // namespace commons
