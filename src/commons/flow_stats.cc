/*
 * Turns a flow's key, times and per-direction totals into the text of the flow-stats cells. Each
 * cell is a view into the caller's FlowStatsCellRoom, so it stays valid only until that room is
 * filled again, which lets one room serve flow after flow.
 */
#include "commons/flow_stats.h"

#include <charconv>

#include "capture/ip_protocol.h"

namespace commons {

namespace {

template <std::size_t N, typename Int>
std::string_view Decimal(char (&buf)[N], Int v) {
  // The view ends where to_chars stopped writing; each buffer the caller passes holds the widest
  // value of its type (a uint64 needs 20 of 24 chars).
  const auto r = std::to_chars(buf, buf + N, v);
  return {buf, static_cast<std::size_t>(r.ptr - buf)};
}

// CWR first, FIN last: the order of the bits in the header.
std::string_view FlagsText(char (&buf)[8], std::uint8_t flags) {
  static constexpr char kLetters[] = "CEUAPRSF";
  // Bit 0x80 >> i gives letter i, so flags 0x12 (SYN and ACK) give "...A..S.".
  for (int i = 0; i < 8; ++i) buf[i] = (flags & (0x80 >> i)) != 0 ? kLetters[i] : '.';
  return {buf, 8};
}

}  // namespace

std::array<std::string_view, kFlowStatsColumns.size()> FlowStatsCells(const FiveTuple& ft, Instant start, Instant end,
                                                                      const FlowStats& s, FlowStatsCellRoom& room) {
  // Cleared first because the room is reused and AppendTo only appends.
  room.src.clear();
  room.dst.clear();
  ft.ClientIP.AppendTo(room.src);
  ft.ServerIP.AppendTo(room.dst);
  const std::int64_t micros = CsvTimeMicros(end) - CsvTimeMicros(start);
  const std::string_view duration(
      room.duration, static_cast<std::size_t>(FormatMicrosAsSeconds(room.duration, micros) - room.duration));
  // Every non-TCP flow gets empty flag cells.
  const bool tcp = ft.Protocol == capture::kProtoTCP;
  return {room.src,
          Decimal(room.src_port, ft.ClientPort),
          room.dst,
          Decimal(room.dst_port, ft.ServerPort),
          Decimal(room.protocol, static_cast<unsigned>(ft.Protocol)),
          duration,
          Decimal(room.counts[0], s.Packets[0]),
          Decimal(room.counts[1], s.Packets[1]),
          Decimal(room.counts[2], s.IpBytes[0]),
          Decimal(room.counts[3], s.IpBytes[1]),
          Decimal(room.counts[4], s.PayloadBytes[0]),
          Decimal(room.counts[5], s.PayloadBytes[1]),
          tcp ? FlagsText(room.flags[0], s.TcpFlags[0]) : std::string_view(),
          tcp ? FlagsText(room.flags[1], s.TcpFlags[1]) : std::string_view()};
}

}  // namespace commons
