// Reason codes of a flow's SNI outcome.
#pragma once

#include <string>

namespace commons {

// Empty until the flow is resolved.
using SNIReason = std::string;

inline constexpr const char* kReasonClientHello = "clienthello";
inline constexpr const char* kReasonCarry = "carry";
inline constexpr const char* kReasonCarryRefused = "carry_refused";
inline constexpr const char* kReasonNotTLS = "not_tls";
inline constexpr const char* kReasonNoClientHello = "no_clienthello";
inline constexpr const char* kReasonUnlinkableMigration = "unlinkable_migration";
inline constexpr const char* kReasonUnsupportedVersion = "unsupported_version";
inline constexpr const char* kReasonChParseFailed = "ch_parse_failed";

}  // namespace commons
