// The outcome codes of SNI work, one type per vocabulary: a flow's reason code (SNIReason),
// why the extractors found no ClientHello (ChFailure), how they found it (SniSuccess), the
// details only the resolution gives (ResolutionDetail) and which rule opened a flow
// (SplitCause). Each code is one byte; its text is written once, in the table of its type,
// and looked up only when a row or the diagnostics document is written. Codes are compared,
// never texts, and the types do not mix: a misspelt name, or a code of one vocabulary stored
// where another belongs, does not compile. kCount closes each list; it is the number of codes,
// never a code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string_view>

namespace commons {

// A flow's reason code; kNone until the flow is resolved.
enum class SNIReason : std::uint8_t {
  kNone,
  kClientHello,
  kCarry,
  kCarryRefused,
  kNotTLS,
  kNoClientHello,
  kUnlinkableMigration,
  kUnsupportedVersion,
  kChParseFailed,
  kCount
};

// Why the extractors found no ClientHello (Flow::ChParseFailureDetail); kNone when they gave
// no reason.
enum class ChFailure : std::uint8_t {
  kNone,
  kRetransmitMismatch,
  kNotTlsZeroBytes,
  kTruncated,
  kGapInClientHello,
  kNotTlsData,
  kQuicGap,
  kShortHeaderNoCtx,
  kQuicV2,
  kCount
};

// How the extractors found it (Flow::SniSuccessDetail); kNone for a flow not named by its own
// packets.
enum class SniSuccess : std::uint8_t { kNone, kTcpCh, kQuicInitialCh, kQuicInitialMulti, kQuicRetry, kCount };

// The details that only the resolution gives.
enum class ResolutionDetail : std::uint8_t {
  kClosedPriorFlow,
  kSeqAdvanceOutOfRange,
  kCarryTcp,
  kCarryQuicCid,
  kNotTlsPort,
  kNoClientHelloSeen,
  kCidAmbiguous,
  kCount
};

// Which rule opened a flow (Flow::SplitReason).
enum class SplitCause : std::uint8_t { kFirst, kSynReuse, kSecondCh, kCount };

template <typename Code>
struct CodeText {
  Code code;
  std::string_view text;
};

// Every code of each type with its text, in code order.
inline constexpr CodeText<SNIReason> kSNIReasonTexts[] = {
    {SNIReason::kNone, ""},
    {SNIReason::kClientHello, "clienthello"},
    {SNIReason::kCarry, "carry"},
    {SNIReason::kCarryRefused, "carry_refused"},
    {SNIReason::kNotTLS, "not_tls"},
    {SNIReason::kNoClientHello, "no_clienthello"},
    {SNIReason::kUnlinkableMigration, "unlinkable_migration"},
    {SNIReason::kUnsupportedVersion, "unsupported_version"},
    {SNIReason::kChParseFailed, "ch_parse_failed"},
};

inline constexpr CodeText<ChFailure> kChFailureTexts[] = {
    {ChFailure::kNone, ""},
    {ChFailure::kRetransmitMismatch, "retransmit_mismatch"},
    {ChFailure::kNotTlsZeroBytes, "not_tls_zero_bytes"},
    {ChFailure::kTruncated, "truncated"},
    {ChFailure::kGapInClientHello, "gap_in_clienthello"},
    {ChFailure::kNotTlsData, "not_tls_data"},
    {ChFailure::kQuicGap, "quic_ch_gap"},
    {ChFailure::kShortHeaderNoCtx, "short_header_no_ctx"},
    {ChFailure::kQuicV2, "quic_v2"},
};

inline constexpr CodeText<SniSuccess> kSniSuccessTexts[] = {
    {SniSuccess::kNone, ""},
    {SniSuccess::kTcpCh, "tcp_ch"},
    {SniSuccess::kQuicInitialCh, "quic_initial_ch"},
    {SniSuccess::kQuicInitialMulti, "quic_initial_multi"},
    {SniSuccess::kQuicRetry, "quic_retry"},
};

inline constexpr CodeText<ResolutionDetail> kResolutionDetailTexts[] = {
    {ResolutionDetail::kClosedPriorFlow, "closed_prior_flow"},
    {ResolutionDetail::kSeqAdvanceOutOfRange, "seq_advance_out_of_range"},
    {ResolutionDetail::kCarryTcp, "carry_tcp"},
    {ResolutionDetail::kCarryQuicCid, "carry_quic_cid"},
    {ResolutionDetail::kNotTlsPort, "not_tls_port"},
    {ResolutionDetail::kNoClientHelloSeen, "no_clienthello_seen"},
    {ResolutionDetail::kCidAmbiguous, "cid_ambiguous"},
};

inline constexpr CodeText<SplitCause> kSplitCauseTexts[] = {
    {SplitCause::kFirst, "first"},
    {SplitCause::kSynReuse, "syn_reuse"},
    {SplitCause::kSecondCh, "second_ch"},
};

namespace detail {

template <typename Code, std::size_t N>
constexpr bool InCodeOrder(const CodeText<Code> (&table)[N]) {
  if (N != static_cast<std::size_t>(Code::kCount)) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(table[i].code) != i) return false;
  return true;
}

template <typename Code, std::size_t N>
constexpr std::string_view TextIn(const CodeText<Code> (&table)[N], Code code) {
  const auto i = static_cast<std::size_t>(code);
  return i < N ? table[i].text : std::string_view();
}

}  // namespace detail

static_assert(detail::InCodeOrder(kSNIReasonTexts), "one row per reason code, in code order");
static_assert(detail::InCodeOrder(kChFailureTexts), "one row per failure detail, in code order");
static_assert(detail::InCodeOrder(kSniSuccessTexts), "one row per success detail, in code order");
static_assert(detail::InCodeOrder(kResolutionDetailTexts), "one row per resolution detail, in code order");
static_assert(detail::InCodeOrder(kSplitCauseTexts), "one row per split reason, in code order");

// The code's text ("" for a value outside its table).
constexpr std::string_view Text(SNIReason code) { return detail::TextIn(kSNIReasonTexts, code); }
constexpr std::string_view Text(ChFailure code) { return detail::TextIn(kChFailureTexts, code); }
constexpr std::string_view Text(SniSuccess code) { return detail::TextIn(kSniSuccessTexts, code); }
constexpr std::string_view Text(ResolutionDetail code) { return detail::TextIn(kResolutionDetailTexts, code); }
constexpr std::string_view Text(SplitCause code) { return detail::TextIn(kSplitCauseTexts, code); }

// The specific detail of a flow_pathology entry: the resolution's own detail, or the
// extractors' failure or success detail that the resolution passes on. It remembers which
// vocabulary its code comes from, so two vocabularies cannot be confused through it.
class PathologyDetail {
 public:
  constexpr PathologyDetail() = default;            // the empty detail
  constexpr PathologyDetail(ResolutionDetail code)  // NOLINT: every detail is a pathology detail
      : kind_(Kind::kResolution), code_(static_cast<std::uint8_t>(code)) {}
  constexpr PathologyDetail(ChFailure code)  // NOLINT
      : kind_(Kind::kChFailure), code_(static_cast<std::uint8_t>(code)) {}
  constexpr PathologyDetail(SniSuccess code)  // NOLINT
      : kind_(Kind::kSniSuccess), code_(static_cast<std::uint8_t>(code)) {}

  friend constexpr bool operator==(PathologyDetail, PathologyDetail) = default;

  friend constexpr std::string_view Text(PathologyDetail detail);

 private:
  enum class Kind : std::uint8_t { kNone, kResolution, kChFailure, kSniSuccess };
  Kind kind_ = Kind::kNone;
  std::uint8_t code_ = 0;
};

// The text of the code, looked up in the table of its vocabulary.
constexpr std::string_view Text(PathologyDetail detail) {
  switch (detail.kind_) {
    case PathologyDetail::Kind::kResolution: return Text(static_cast<ResolutionDetail>(detail.code_));
    case PathologyDetail::Kind::kChFailure: return Text(static_cast<ChFailure>(detail.code_));
    case PathologyDetail::Kind::kSniSuccess: return Text(static_cast<SniSuccess>(detail.code_));
    case PathologyDetail::Kind::kNone: break;
  }
  return {};
}

// Each writes the text.
std::ostream& operator<<(std::ostream& os, SNIReason code);
std::ostream& operator<<(std::ostream& os, ChFailure code);
std::ostream& operator<<(std::ostream& os, SniSuccess code);
std::ostream& operator<<(std::ostream& os, ResolutionDetail code);
std::ostream& operator<<(std::ostream& os, SplitCause code);
std::ostream& operator<<(std::ostream& os, PathologyDetail detail);

}  // namespace commons
