// The row records of the three CSV files and their column names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/capture_time.h"
#include "commons/cell_text.h"
#include "commons/csv_writer.h"
#include "commons/five_tuple.h"
#include "commons/tls_fingerprints.h"

namespace commons {

// Column names of the merged-flows CSV, the packets CSV and the DNS observations CSV.
extern const std::vector<std::string> MergedFlowsSchema;
extern const std::vector<std::string> PacketsSchema;
extern const std::vector<std::string> DnsObsSchema;

// The optional column groups of the merged-flows CSV. Each group's columns follow the fixed
// ones, in the order of the fields here; a row has a group's cells exactly when its run asks
// for the group.
struct FlowColumnGroups {
  bool flow_stats = false;        // kFlowStatsColumns (flow_stats.h)
  bool tls_fingerprints = false;  // kTlsFingerprintColumns
};
// Column names of the fingerprints group: the JA3 hash and the JA4 text of the flow's own
// ClientHello.
inline constexpr std::array<std::string_view, 2> kTlsFingerprintColumns = {"JA3", "JA4"};
// The merged-flows header with the groups of `groups`: MergedFlowsSchema when there are none.
std::vector<std::string> MergedFlowsColumns(FlowColumnGroups groups);

struct DnsLink;
struct FlowStats;

// One merged-flows row. The DNSName, DNSDelta and DNSCandidates columns are empty unless the
// flow was linked to DNS answers.
struct SaveFlow {
  std::int64_t FlowId = 0;
  const commons::FiveTuple* FiveTuple = nullptr;  // the flow's key record, never changed
  Instant StartTime = kZeroInstant;
  Instant EndTime = kZeroInstant;
  std::string SNI;
  std::string ALPN;
  std::string_view Reason;  // the text of the flow's reason code
  std::uint32_t ImplausibleTsSkipped = 0;
  const DnsLink* Dns = nullptr;  // the flow's own, or null
  // The optional groups: null leaves the group's columns out of the row. Fingerprints that
  // hold none leave their cells empty.
  const FlowStats* Stats = nullptr;
  const std::optional<TlsFingerprints>* Fingerprints = nullptr;

  void WriteTo(CsvWriter& w) const;
};

// One packets row.
struct SavePacket {
  std::int64_t FlowId = 0;
  std::int64_t PacketLength = 0;
  Instant Timestamp = kZeroInstant;
  std::uint8_t Direction = 0;

  // Longest record, line feed included: two 64-bit decimals, a time text and a byte's decimal.
  static constexpr std::size_t kMaxRecord = 20 + 1 + 20 + 1 + kCsvTimeMax + 1 + 3 + 1;
  // Formats the whole record at `out` (room for kMaxRecord bytes); returns the end. Packet rows
  // are the bulk of the output, so they are formatted straight into a buffer: decimal cells
  // and time texts never need quoting.
  char* Format(char* out) const;
};

// One DNS observations row.
struct SaveDnsObs {
  std::string IP;
  std::string CanonicalName;
  Instant AnswerTime = kZeroInstant;

  void WriteTo(CsvWriter& w) const;
};

}  // namespace commons
