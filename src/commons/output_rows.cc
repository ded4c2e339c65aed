#include "commons/output_rows.h"

#include <array>
#include <charconv>
#include <span>

#include "commons/flow.h"
#include "commons/flow_stats.h"

namespace commons {

namespace {

// The column names, fixed at compile time so that each row's cells are held to the same
// count (WithFlowCells, SavePacket::Format, WithDnsObsCells): a column added here and not
// there, or the other way round, does not build.
constexpr auto kMergedFlowsColumns =
    std::to_array<std::string_view>({"FlowId", "FiveTuple", "StartTime", "EndTime", "SNI", "ALPN", "DNSName",
                                     "DNSDelta", "DNSCandidates", "SNIReason", "ImplausibleTsSkipped"});
constexpr auto kPacketsColumns = std::to_array<std::string_view>({"FlowId", "PacketLength", "Timestamp", "Direction"});
constexpr auto kDnsObsColumns = std::to_array<std::string_view>({"ip", "canonical_name", "answer_ts"});

}  // namespace

const std::vector<std::string> MergedFlowsSchema(kMergedFlowsColumns.begin(), kMergedFlowsColumns.end());
const std::vector<std::string> PacketsSchema(kPacketsColumns.begin(), kPacketsColumns.end());
const std::vector<std::string> DnsObsSchema(kDnsObsColumns.begin(), kDnsObsColumns.end());

std::vector<std::string> MergedFlowsColumns(FlowColumnGroups groups) {
  std::vector<std::string> columns = MergedFlowsSchema;
  if (groups.flow_stats) columns.insert(columns.end(), kFlowStatsColumns.begin(), kFlowStatsColumns.end());
  if (groups.tls_fingerprints) {
    columns.insert(columns.end(), kTlsFingerprintColumns.begin(), kTlsFingerprintColumns.end());
  }
  return columns;
}

namespace {

template <typename Int>
std::string_view Decimal(char (&buf)[24], Int v) {
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return {buf, static_cast<std::size_t>(r.ptr - buf)};
}

// Hands the row's cells, formatted into buffers of its own, to `use`.
template <typename Use>
void WithFlowCells(const SaveFlow& r, Use&& use) {
  char id[24], skipped[24], start[kCsvTimeMax], end[kCsvTimeMax], delta[kCsvTimeMax];
  const std::string tuple = r.FiveTuple ? r.FiveTuple->String() : std::string();
  std::string_view dns_name, dns_delta, dns_candidates;
  if (r.Dns != nullptr) {
    dns_name = csvSafe(r.Dns->Name);
    dns_delta = {delta, static_cast<std::size_t>(FormatCsvTime(delta, r.Dns->Delta) - delta)};
    dns_candidates = csvSafe(r.Dns->Candidates);
  }
  // The array's size is the count of the cells listed, not a number written beside them.
  const auto cells =
      std::to_array<std::string_view>({Decimal(id, r.FlowId),
                                       tuple,
                                       {start, static_cast<std::size_t>(FormatCsvTime(start, r.StartTime) - start)},
                                       {end, static_cast<std::size_t>(FormatCsvTime(end, r.EndTime) - end)},
                                       csvSafe(r.SNI),
                                       csvSafe(r.ALPN),
                                       dns_name,
                                       dns_delta,
                                       dns_candidates,
                                       csvSafe(r.Reason),
                                       Decimal(skipped, r.ImplausibleTsSkipped)});
  static_assert(cells.size() == kMergedFlowsColumns.size(), "one cell per merged-flows column");
  if (r.Stats == nullptr && r.Fingerprints == nullptr) return use(std::span<const std::string_view>(cells));
  // The optional groups follow the fixed cells, in the order of FlowColumnGroups.
  std::array<std::string_view, cells.size() + kFlowStatsColumns.size() + kTlsFingerprintColumns.size()> all;
  std::size_t n = 0;
  for (std::string_view c : cells) all[n++] = c;
  FlowStatsCellRoom room;
  if (r.Stats != nullptr) {
    static const commons::FiveTuple kNoTuple;
    const commons::FiveTuple& ft = r.FiveTuple != nullptr ? *r.FiveTuple : kNoTuple;
    for (std::string_view c : FlowStatsCells(ft, r.StartTime, r.EndTime, *r.Stats, room)) all[n++] = c;
  }
  if (r.Fingerprints != nullptr) {
    // Hex digits, letters, digits and '_': never quoted.
    const bool has = r.Fingerprints->has_value();
    all[n++] = has ? (*r.Fingerprints)->JA3() : std::string_view();
    all[n++] = has ? (*r.Fingerprints)->JA4() : std::string_view();
  }
  use(std::span<const std::string_view>(all.data(), n));
}

template <typename Use>
void WithDnsObsCells(const SaveDnsObs& r, Use&& use) {
  char ts[kCsvTimeMax];
  const auto cells = std::to_array<std::string_view>(
      {csvSafe(r.IP), csvSafe(r.CanonicalName), {ts, static_cast<std::size_t>(FormatCsvTime(ts, r.AnswerTime) - ts)}});
  static_assert(cells.size() == kDnsObsColumns.size(), "one cell per DNS observations column");
  use(std::span<const std::string_view>(cells));
}

// Writes one record whose cells need no quoting: each of `cells` puts its cell's text at
// the position it is given and returns the end. Commas go between the cells and a line feed
// after the last.
template <std::size_t Columns, typename... Cell>
char* PutRecord(char* out, Cell&&... cells) {
  static_assert(sizeof...(Cell) == Columns, "one cell per column");
  ((out = cells(out), *out++ = ','), ...);
  out[-1] = '\n';
  return out;
}

}  // namespace

void SaveFlow::WriteTo(CsvWriter& w) const {
  WithFlowCells(*this, [&](std::span<const std::string_view> cells) { w.WriteRow(cells); });
}

// A packets row always reaches a pipe in one write. The other files' rows hold names of up to
// 64 KiB (a TLS server name), so one of theirs may be longer and go in pieces.
static_assert(SavePacket::kMaxRecord <= kPipeAtomicWrite, "a packets row fits in one atomic pipe write");

char* SavePacket::Format(char* out) const {
  return PutRecord<kPacketsColumns.size()>(
      out, [&](char* at) { return std::to_chars(at, at + 20, FlowId).ptr; },
      [&](char* at) { return std::to_chars(at, at + 20, PacketLength).ptr; },
      [&](char* at) { return FormatCsvTime(at, Timestamp); },
      [&](char* at) { return std::to_chars(at, at + 3, static_cast<unsigned>(Direction)).ptr; });
}

void SaveDnsObs::WriteTo(CsvWriter& w) const {
  WithDnsObsCells(*this, [&](std::span<const std::string_view> cells) { w.WriteRow(cells); });
}

}  // namespace commons
