#include "core/saving.h"

namespace core {

namespace {

// Packet rows are the bulk of the output: each is formatted straight into a batch of
// encoded records on the stack and handed to the writer in one piece, so a row costs no
// heap allocation and no per-cell quoting test (decimal and time cells never need quotes).
void WritePacketRows(std::span<const commons::Flow> flows, commons::CsvWriter& w, bool& write_header) {
  constexpr std::size_t kBatch = 4096;
  char buf[kBatch];
  std::size_t n = 0;
  for (const commons::Flow& f : flows) {
    if (!f.Packets) continue;
    for (const commons::PacketInfo& p : *f.Packets) {
      if (write_header) {
        write_header = false;
        const auto& h = commons::PacketsSchema;
        w.WriteRow({h[0], h[1], h[2], h[3]});
      }
      if (kBatch - n < commons::SavePacket::kMaxRecord) {
        w.WriteRaw(buf, n);
        n = 0;
      }
      n = static_cast<std::size_t>(
          commons::SavePacket(f.FlowID, p.PacketLength, p.Timestamp, p.Direction).Format(buf + n) - buf);
    }
  }
  if (n > 0) w.WriteRaw(buf, n);
}

}  // namespace

void Save(std::span<const commons::Flow> flows, bool save_flow_data, commons::CsvWriter& flows_writer,
          commons::CsvWriter& packets_writer, bool& flows_first_write, bool& packets_first_write) {
  WritePacketRows(flows, packets_writer, packets_first_write);
  if (!save_flow_data) return;
  std::vector<commons::SaveFlow> rows;
  rows.reserve(flows.size());
  for (const commons::Flow& f : flows) {
    commons::SaveFlow r;
    r.FlowId = f.FlowID;
    r.FiveTuple = &f.FiveTuple;
    r.StartTime = f.StartTime;
    r.EndTime = f.EndTime;
    r.SNI = f.SNI;
    r.ALPN = f.ALPN;
    r.Reason = f.Reason;
    r.ImplausibleTsSkipped = f.ImplausibleTsSkipped;
    rows.push_back(std::move(r));
  }
  appendDataToCSVWithWriters<commons::SaveFlow>(flows_writer, rows, flows_first_write);
}

}  // namespace core
