// Constants shared across the program, with the defaults of the run's settings.
#pragma once

#include <array>
#include <cstdint>

#include "capture/instant.h"

namespace commons {

// Defaults of the clean-up's minimum filters (--min-flow-packets, --min-flow-duration).
inline constexpr std::int64_t kDefaultMinFlowPackets = 3;
inline constexpr capture::Duration kDefaultMinFlowDuration = 0;

inline constexpr capture::Duration TIME_BUFFER = 300 * capture::kSecond;
inline constexpr std::int64_t PACKET_BATCH_WRITE_SIZE = 8000;
inline constexpr std::int64_t SNI_MAX_PACKETS = 20;
inline constexpr std::uint32_t SEQ_ADVANCE_HARDCAP = 16777216;  // 2^24
inline constexpr std::uint32_t RETRANSMIT_TOLERANCE = 1048576;  // 2^20
inline constexpr std::int64_t TLS_SNI_EXT_TYPE = 0;
inline constexpr std::int64_t TLS_ALPN_EXT_TYPE = 16;
inline constexpr std::int64_t MergedFlowsSchemaVersion = 3;
inline constexpr std::size_t TxnIDBufferSize = 1024;
inline constexpr std::size_t MaxFlowPathologyEntries = 10000;
inline constexpr std::uint16_t DNSPort = 53;

// Sentinel texts of a flow's name fields.
inline constexpr const char* kSniUnexamined = "na";  // not examined yet
inline constexpr const char* kNoName = "nan";        // examined, no name / no ALPN / screened out

// QUIC version 1 initial salt, decoded at process start from its hexadecimal text.
extern const std::array<std::uint8_t, 20> QuicSalt;
// Capture times at or before this instant (2020-01-01T00:00:00Z) are implausible unless the
// run sets another floor (--timestamp-floor): older captures are mostly clocks that were never
// set.
inline constexpr capture::Instant kDefaultEpochFloor = capture::FromUnix(1577836800, 0);

}  // namespace commons
