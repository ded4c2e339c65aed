// Any bytes as a capture, through the whole run: the readers, the flow step and its splits,
// intermediate clean-ups under small limits (early writes, hand-overs of finished flows), SNI
// resolution with both carries, the DNS hook and the saver, with the outputs in memory-backed
// files. The last byte of the input sets the limits.
//
// Each capture runs twice, once leaving out the clean-ups that would change nothing and once
// running every one, and for some inputs with another hand-over size of finished flows: the
// merged-flows and DNS CSVs must come out byte for byte the same, and the packets CSV too, or,
// with the other hand-over size, each flow's packet rows in the same order (the jobs then
// interleave otherwise). Within the outputs, no flow has two flow rows, every packet row
// belongs to a flow with a flow row, and every such flow has packet rows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "capture/record_reader.h"
#include "core/driver.h"
#include "memory_stream.h"

namespace {

std::string g_dir;  // memory-backed when /dev/shm is there

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct Outputs {
  int status = 0;
  std::string flows, packets, dns;
};

Outputs Run(const std::string& capture, const core::RunSettings& settings) {
  const std::string f = g_dir + "/flows.csv", p = g_dir + "/packets.csv", d = g_dir + "/dns.csv",
                    j = g_dir + "/diagnostics.json";
  for (const std::string* path : {&f, &p, &d, &j}) ::unlink(path->c_str());
  Outputs out;
  out.status = core::Drive(capture, f, p, d, j, settings);
  out.flows = ReadAll(f);
  out.packets = ReadAll(p);
  out.dns = ReadAll(d);
  struct stat st;
  if (::stat(j.c_str(), &st) != 0) __builtin_trap();  // a completed run always leaves its document
  return out;
}

// The FlowId (first cell) of every row after the header; an empty file has neither.
std::multiset<std::string> FlowIds(const std::string& csv) {
  std::multiset<std::string> ids;
  if (csv.empty()) return ids;
  if (csv.back() != '\n' || csv.rfind("FlowId,", 0) != 0) __builtin_trap();  // whole rows, header first
  std::size_t at = csv.find('\n') + 1;
  while (at < csv.size()) {
    const std::size_t end = csv.find('\n', at);
    const std::size_t comma = csv.find(',', at);
    if (comma == std::string::npos || comma > end) __builtin_trap();
    ids.insert(csv.substr(at, comma - at));
    at = end + 1;
  }
  return ids;
}

// The packet rows of each flow, in file order; the header line under "".
std::map<std::string, std::string> RowsByFlow(const std::string& csv) {
  std::map<std::string, std::string> rows;
  std::size_t at = 0;
  while (at < csv.size()) {
    const std::size_t end = csv.find('\n', at);
    const std::string line = csv.substr(at, end - at + 1);
    rows[at == 0 ? std::string() : line.substr(0, line.find(','))] += line;
    at = end + 1;
  }
  return rows;
}

void CheckRows(const Outputs& o) {
  const std::multiset<std::string> flows = FlowIds(o.flows);
  const std::multiset<std::string> packets = FlowIds(o.packets);
  const std::set<std::string> flow_ids(flows.begin(), flows.end());
  const std::set<std::string> packet_ids(packets.begin(), packets.end());
  if (flow_ids.size() != flows.size()) __builtin_trap();  // a flow row written twice
  if (flow_ids != packet_ids) __builtin_trap();            // packets without their flow, or a flow without packets
  if (o.dns.rfind("ip,canonical_name,answer_ts\n", 0) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const bool shm = std::filesystem::is_directory("/dev/shm");
  std::string templ = std::string(shm ? "/dev/shm" : "/tmp") + "/flowsift-fuzz-run-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  g_dir = templ;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  {
    // A capture the readers refuse ends the process at start-up, as it should: not a finding.
    std::string error;
    if (!capture::OpenCapture(std::make_unique<fuzzing::MemoryStream>(data, size), error)) return 0;
  }
  const std::string capture = g_dir + "/capture";
  {
    std::ofstream f(capture, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::uint8_t k = data[size - 1];
  core::RunSettings settings;
  settings.clean_up_every = 1 + (k & 3);
  settings.write_early_at = 2 + ((k >> 2) & 3);
  settings.hand_over_above = (k >> 4) & 3;
  settings.min_flow_packets = k >> 6;
  settings.min_flow_duration = (size & 1) ? capture::kSecond / 1000 : 0;

  // The first run has the copier thread copy every kept payload, the second the main thread.
  settings.skip_idle_clean_ups = true;
  settings.concurrency.copier_above = 0;
  const Outputs left_out = Run(capture, settings);
  settings.skip_idle_clean_ups = false;
  settings.concurrency.copier_above = std::numeric_limits<std::size_t>::max();
  const bool other_hand_over = (size & 2) != 0;
  if (other_hand_over) settings.hand_over_above = core::kHandOverAbove;
  const Outputs every = Run(capture, settings);
  if (left_out.status != every.status || left_out.flows != every.flows || left_out.dns != every.dns)
    __builtin_trap();
  if (other_hand_over ? RowsByFlow(left_out.packets) != RowsByFlow(every.packets) : left_out.packets != every.packets)
    __builtin_trap();
  CheckRows(every);
  return 0;
}
