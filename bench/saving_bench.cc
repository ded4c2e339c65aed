// Saver throughput: packet rows formatted and written through the buffered CSV writer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "core/saving.h"

namespace {

// 2,000,000 packets in flows of 8000 (the size of an early write), present-day
// nanosecond times, lengths up to 1514.
std::vector<commons::Flow> MakeJob(std::size_t total_packets) {
  // The fixed seed makes the job identical on every run.
  std::mt19937_64 rng(1);
  std::vector<commons::Flow> flows;
  std::int64_t t = 1700000000LL * 1'000'000'000LL;
  for (std::size_t done = 0; done < total_packets;) {
    commons::Flow f;
    f.FlowID = static_cast<std::int64_t>(flows.size()) * 37;
    f.StartTime = t;
    f.SNI = "www.example.com";
    f.ALPN = "h2";
    f.Reason = commons::SNIReason::kClientHello;
    // Each flow takes 8000 packets and the last takes what remains. For 2,000,000 that is 250 full
    // flows; for 20,500 it would be two flows of 8000 and one of 4500.
    std::size_t n = std::min<std::size_t>(8000, total_packets - done);
    f.Packets.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      commons::PacketInfo p;
      // Lengths span 54 to 1513, gaps run from 0 to just under 2 ms in nanoseconds, and direction
      // is a random bit.
      p.PacketLength = 54 + static_cast<std::int64_t>(rng() % 1460);
      t += static_cast<std::int64_t>(rng() % 2'000'000);
      p.Timestamp = t;
      p.Direction = static_cast<std::uint8_t>(rng() & 1);
      f.Packets.push_back(std::move(p));
    }
    f.EndTime = t;
    done += n;
    flows.push_back(std::move(f));
  }
  return flows;
}

void BM_SavePacketRows(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0));
  auto flows = MakeJob(total);
  // Both writers go to /dev/null, so the time measured is formatting and write calls, not storage.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  commons::CsvWriter packets(fd, true, "/dev/null");
  commons::CsvWriter rows(::open("/dev/null", O_WRONLY | O_CLOEXEC), true, "/dev/null");
  commons::CsvOutput rows_out(rows, commons::MergedFlowsSchema), packets_out(packets, commons::PacketsSchema);
  for (auto _ : state) {
    // Each iteration saves the same flows again into the same outputs.
    core::Save(flows, true, rows_out, packets_out);
  }
  packets.Close();
  rows.Close();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
  // kIsRate divides the total rows by the elapsed time, giving rows per second.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * total), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SavePacketRows)->Arg(2'000'000)->Unit(benchmark::kMillisecond);

void BM_FormatCsvTime(benchmark::State& state) {
  char buf[commons::kCsvTimeMax];
  std::int64_t t = 1700000000LL * 1'000'000'000LL;
  for (auto _ : state) {
    // Stepping by 123457 ns changes the sub-second digits on every call, so no result repeats.
    t += 123457;
    benchmark::DoNotOptimize(commons::FormatCsvTime(buf, t));
  }
}
BENCHMARK(BM_FormatCsvTime);

}  // namespace

BENCHMARK_MAIN();
