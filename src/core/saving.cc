#include "core/saving.h"

#include <pthread.h>

#include <utility>

namespace core {

namespace {

// Packet rows are the bulk of the output: each is formatted straight into a batch of
// encoded records on the stack and appended in one piece, so a row costs no heap
// allocation and no per-cell quoting test (decimal and time cells never need quotes).
void FormatPacketRows(std::span<const commons::Flow> flows, std::string& out) {
  constexpr std::size_t kBatch = 16384;
  char buf[kBatch];
  std::size_t n = 0;
  for (const commons::Flow& f : flows) {
    if (!f.Packets) continue;
    for (const commons::PacketInfo& p : *f.Packets) {
      if (kBatch - n < commons::SavePacket::kMaxRecord) {
        out.append(buf, n);
        n = 0;
      }
      n = static_cast<std::size_t>(
          commons::SavePacket(f.FlowID, p.PacketLength, p.Timestamp, p.Direction).Format(buf + n) - buf);
    }
  }
  out.append(buf, n);
}

void FormatFlowRows(std::span<const commons::Flow> flows, std::string& out) {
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
  commons::CsvWriter w(&out);
  bool no_header = false;
  appendDataToCSVWithWriters<commons::SaveFlow>(w, rows, no_header);
  w.Flush();
}

}  // namespace

FormattedJob FormatJob(std::span<const commons::Flow> flows, bool save_flow_data) {
  FormattedJob out;
  FormatPacketRows(flows, out.packet_rows);
  if (save_flow_data) FormatFlowRows(flows, out.flow_rows);
  return out;
}

void WriteFormattedJob(const FormattedJob& job, commons::CsvWriter& flows_writer, commons::CsvWriter& packets_writer,
                       bool& flows_first_write, bool& packets_first_write) {
  if (!job.packet_rows.empty()) {
    if (packets_first_write) {
      packets_first_write = false;
      WriteHeaderRow(packets_writer, commons::PacketsSchema);
    }
    packets_writer.WriteRaw(job.packet_rows.data(), job.packet_rows.size());
  }
  if (!job.flow_rows.empty()) {
    if (flows_first_write) {
      flows_first_write = false;
      WriteHeaderRow(flows_writer, commons::MergedFlowsSchema);
    }
    flows_writer.WriteRaw(job.flow_rows.data(), job.flow_rows.size());
  }
}

void Save(std::span<const commons::Flow> flows, bool save_flow_data, commons::CsvWriter& flows_writer,
          commons::CsvWriter& packets_writer, bool& flows_first_write, bool& packets_first_write) {
  WriteFormattedJob(FormatJob(flows, save_flow_data), flows_writer, packets_writer, flows_first_write,
                    packets_first_write);
}

Saver::Saver(capture::BoundedQueue<commons::SaveJob>& jobs, commons::CsvWriter& flows_writer,
             commons::CsvWriter& packets_writer, bool& flows_first_write, bool& packets_first_write,
             std::size_t threads)
    : jobs_(jobs),
      flows_writer_(flows_writer),
      packets_writer_(packets_writer),
      flows_first_write_(flows_first_write),
      packets_first_write_(packets_first_write) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

Saver::~Saver() { Join(); }

void Saver::Join() {
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void Saver::Run() {
  pthread_setname_np(pthread_self(), "flowsift-saver");
  for (;;) {
    commons::SaveJob job;
    std::uint64_t seq;
    {
      std::lock_guard lock(take_mu_);
      if (!jobs_.Pop(job)) return;
      seq = taken_++;
    }
    FormattedJob rows = FormatJob(job.Flows, job.SaveFlowData);
    job = commons::SaveJob{};  // release the packet lists here, not on the main thread
    std::unique_lock lock(write_mu_);
    turn_.wait(lock, [&] { return written_ == seq; });
    WriteFormattedJob(rows, flows_writer_, packets_writer_, flows_first_write_, packets_first_write_);
    ++written_;
    lock.unlock();
    turn_.notify_all();
  }
}

}  // namespace core
