// Reading and decoding a capture to five-tuples, side by side with a bare libpcap
// pcap_next_ex loop over the same file.
//
// The capture is generated once (FLOWSIFT_BENCH_PACKETS packets, default 500,000: a mix of
// Ethernet IPv4/IPv6 TCP and UDP frames of 60 to 1514 bytes), or taken from
// FLOWSIFT_BENCH_CAPTURE when that names a classic pcap file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commons/five_tuple.h"
#include "core/capture_input.h"

#ifdef FLOWSIFT_HAVE_LIBPCAP
#include <pcap/pcap.h>
#endif

namespace {

// Appends v in network byte order, high byte first.
void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(v >> 8);
  b.push_back(v & 0xFF);
}

// Builds the Ethernet frame for packet index i: i%5==0 makes it IPv6 and i%3==0 makes it UDP, so
// i=15 gives IPv6 UDP and i=1 gives IPv4 TCP. Addresses and the source port are taken from i, so
// consecutive packets land in different flows.
std::vector<std::uint8_t> MakeFrame(std::uint32_t i, std::size_t size) {
  std::vector<std::uint8_t> f = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
  bool v6 = i % 5 == 0, udp = i % 3 == 0;
  Put16(f, v6 ? 0x86DD : 0x0800);
  std::size_t l4 = udp ? 8 : 20;
  std::size_t iph = v6 ? 40 : 20;
  // The payload fills the frame up to size but clamps to zero when the headers alone exceed it.
  // For size 60 and IPv6 TCP the headers need 14+40+20=74 bytes, so that frame is 74 bytes long,
  // not 60.
  std::size_t payload = size > 14 + iph + l4 ? size - 14 - iph - l4 : 0;
  if (v6) {
    f.insert(f.end(), {0x60, 0, 0, 0});
    // The IPv6 payload length counts only the transport header and payload, while the IPv4 total
    // length below also counts its own 20-byte header.
    Put16(f, static_cast<std::uint16_t>(l4 + payload));
    f.push_back(udp ? 17 : 6);
    f.push_back(64);
    // k=0 writes the source address and k=1 the destination; the two differ only in their last
    // byte.
    for (int k = 0; k < 2; ++k) {
      f.insert(f.end(), {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0});
      f.insert(f.end(), {std::uint8_t(i >> 24), std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(k)});
    }
  } else {
    f.push_back(0x45);
    f.push_back(0);
    Put16(f, static_cast<std::uint16_t>(iph + l4 + payload));
    f.insert(f.end(), {0, 1, 0x40, 0, 64, std::uint8_t(udp ? 17 : 6), 0, 0});
    f.insert(f.end(), {10, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)});
    f.insert(f.end(), {192, 0, 2, std::uint8_t(i % 7)});
  }
  // Source ports cycle through 1024..51023.
  Put16(f, static_cast<std::uint16_t>(1024 + i % 50000));
  Put16(f, udp ? 443 : 443);
  if (udp) {
    Put16(f, static_cast<std::uint16_t>(8 + payload));
    Put16(f, 0);
  } else {
    f.insert(f.end(), {0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0});
  }
  f.resize(f.size() + payload, 0x61);
  return f;
}

const std::string& CapturePath() {
  // The lambda runs once per process, so every benchmark and iteration reads the same file.
  static std::string path = [] {
    // A path given in the environment is used as it is, and it is neither generated nor removed.
    if (const char* p = std::getenv("FLOWSIFT_BENCH_CAPTURE")) return std::string(p);
    std::size_t n = 500'000;
    if (const char* p = std::getenv("FLOWSIFT_BENCH_PACKETS")) n = std::strtoull(p, nullptr, 10);
    // The process ID in the name keeps concurrent runs from writing the same file.
    std::string out = "/tmp/flowsift-bench-" + std::to_string(getpid()) + ".pcap";
    FILE* f = std::fopen(out.c_str(), "wb");
    // This is the classic pcap global header in host byte order: magic, version 2.4, zone and
    // sigfigs zero, snaplen 262144, and link type 1 (Ethernet).
    std::uint32_t hdr[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 262144, 1};
    std::fwrite(hdr, sizeof hdr, 1, f);
    static const std::size_t sizes[] = {60, 66, 74, 590, 1514, 1514, 1280, 120};
    for (std::uint32_t i = 0; i < n; ++i) {
      auto frame = MakeFrame(i, sizes[i % 8]);
      // One thousand packets fall in each second, timed in microseconds: i=2500 gives 1700000002 s
      // and 500000 us. The captured and original lengths are equal.
      std::uint32_t rec[4] = {1700000000 + i / 1000, (i % 1000) * 1000, std::uint32_t(frame.size()),
                              std::uint32_t(frame.size())};
      std::fwrite(rec, sizeof rec, 1, f);
      std::fwrite(frame.data(), 1, frame.size(), f);
    }
    std::fclose(f);
    // The atexit handler cannot capture, so the path is copied into static storage it can read.
    // The file is removed only on normal exit.
    static char generated[128];
    std::snprintf(generated, sizeof generated, "%s", out.c_str());
    std::atexit([] { std::remove(generated); });
    return out;
  }();
  return path;
}

void BM_FlowsiftReadDecodeFiveTuple(benchmark::State& state) {
  std::uint64_t packets = 0, tuples = 0, bytes = 0;
  // Each iteration opens and reads the whole capture, so the counters accumulate over all
  // iterations.
  for (auto _ : state) {
    int fd = ::open(CapturePath().c_str(), O_RDONLY);
    std::string error;
    auto src = core::openPacketSource(fd, error);
    if (!src) {
      state.SkipWithError(error.c_str());
      ::close(fd);
      return;
    }
    capture::PacketBatch batch;
    while (src->PopBatch(batch)) {
      for (auto& p : batch.packets) {
        ++packets;
        bytes += static_cast<std::uint64_t>(p.CaptureLength());
        auto r = commons::GetFiveTupleFromPacket(p);
        tuples += r.second;
        benchmark::DoNotOptimize(r);
      }
      src->Recycle(std::move(batch));
    }
    // The source is destroyed before its descriptor is closed.
    src.reset();
    ::close(fd);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // Dividing by iterations makes five_tuples report the sum of r.second for a single pass over the
  // file.
  state.counters["five_tuples"] = static_cast<double>(tuples) / static_cast<double>(state.iterations());
}
// Real time is measured because the work includes file reads.
BENCHMARK(BM_FlowsiftReadDecodeFiveTuple)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef FLOWSIFT_HAVE_LIBPCAP
void BM_LibpcapNextEx(benchmark::State& state) {
  std::uint64_t packets = 0, bytes = 0;
  char err[PCAP_ERRBUF_SIZE];
  for (auto _ : state) {
    pcap_t* p = pcap_open_offline(CapturePath().c_str(), err);
    if (!p) {
      state.SkipWithError(err);
      return;
    }
    pcap_pkthdr* h;
    const u_char* data;
    // pcap_next_ex returns 1 for each packet; end of file and errors both end the loop.
    while (pcap_next_ex(p, &h, &data) == 1) {
      ++packets;
      bytes += h->caplen;
      benchmark::DoNotOptimize(data);
    }
    pcap_close(p);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_LibpcapNextEx)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
