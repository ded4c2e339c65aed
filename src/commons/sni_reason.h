// The outcome texts of SNI work: a flow's reason code, the extractors' failure and success
// details, the resolution's details and a flow's split reason. Each is a small code; its text
// is written once, in kOutcomeTexts below, and looked up only when a row or the diagnostics
// document is written. Comparing codes instead of texts means a misspelt text cannot silently
// move a class of flows to another outcome: a misspelt name does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>

namespace commons {

enum Outcome : std::uint8_t {
  kOutcomeNone,  // the empty text: no reason yet, no detail

  // Reason codes (Flow::Reason).
  kReasonClientHello,
  kReasonCarry,
  kReasonCarryRefused,
  kReasonNotTLS,
  kReasonNoClientHello,
  kReasonUnlinkableMigration,
  kReasonUnsupportedVersion,
  kReasonChParseFailed,

  // Why the extractors found no ClientHello (Flow::ChParseFailureDetail).
  kChRetransmitMismatch,
  kChNotTlsZeroBytes,
  kChTruncated,
  kChGapInClientHello,
  kChNotTlsData,
  kChQuicGap,
  kChShortHeaderNoCtx,
  kChQuicV2,

  // How the extractors found it (Flow::SniSuccessDetail).
  kSuccessTcpCh,
  kSuccessQuicInitialCh,
  kSuccessQuicInitialMulti,
  kSuccessQuicRetry,

  // Details that only the resolution gives.
  kDetailClosedPriorFlow,
  kDetailSeqAdvanceOutOfRange,
  kDetailCarryTcp,
  kDetailCarryQuicCid,
  kDetailNotTlsPort,
  kDetailNoClientHelloSeen,
  kDetailCidAmbiguous,

  // Which rule opened a flow (Flow::SplitReason).
  kSplitFirst,
  kSplitSynReuse,
  kSplitSecondCh,

  kOutcomeCount
};

// A flow's reason code; kOutcomeNone until the flow is resolved.
using SNIReason = Outcome;

struct OutcomeText {
  Outcome code;
  std::string_view text;
};

// Every code with its text, in code order.
inline constexpr OutcomeText kOutcomeTexts[] = {
    {kOutcomeNone, ""},
    {kReasonClientHello, "clienthello"},
    {kReasonCarry, "carry"},
    {kReasonCarryRefused, "carry_refused"},
    {kReasonNotTLS, "not_tls"},
    {kReasonNoClientHello, "no_clienthello"},
    {kReasonUnlinkableMigration, "unlinkable_migration"},
    {kReasonUnsupportedVersion, "unsupported_version"},
    {kReasonChParseFailed, "ch_parse_failed"},
    {kChRetransmitMismatch, "retransmit_mismatch"},
    {kChNotTlsZeroBytes, "not_tls_zero_bytes"},
    {kChTruncated, "truncated"},
    {kChGapInClientHello, "gap_in_clienthello"},
    {kChNotTlsData, "not_tls_data"},
    {kChQuicGap, "quic_ch_gap"},
    {kChShortHeaderNoCtx, "short_header_no_ctx"},
    {kChQuicV2, "quic_v2"},
    {kSuccessTcpCh, "tcp_ch"},
    {kSuccessQuicInitialCh, "quic_initial_ch"},
    {kSuccessQuicInitialMulti, "quic_initial_multi"},
    {kSuccessQuicRetry, "quic_retry"},
    {kDetailClosedPriorFlow, "closed_prior_flow"},
    {kDetailSeqAdvanceOutOfRange, "seq_advance_out_of_range"},
    {kDetailCarryTcp, "carry_tcp"},
    {kDetailCarryQuicCid, "carry_quic_cid"},
    {kDetailNotTlsPort, "not_tls_port"},
    {kDetailNoClientHelloSeen, "no_clienthello_seen"},
    {kDetailCidAmbiguous, "cid_ambiguous"},
    {kSplitFirst, "first"},
    {kSplitSynReuse, "syn_reuse"},
    {kSplitSecondCh, "second_ch"},
};

namespace detail {
constexpr bool OutcomeTableInCodeOrder() {
  if (std::size(kOutcomeTexts) != kOutcomeCount) return false;
  for (std::size_t i = 0; i < std::size(kOutcomeTexts); ++i)
    if (kOutcomeTexts[i].code != i) return false;
  return true;
}
}  // namespace detail
static_assert(detail::OutcomeTableInCodeOrder(), "one row per code, in code order");

// The code's text ("" for a value outside the table).
constexpr std::string_view Text(Outcome code) {
  return code < kOutcomeCount ? kOutcomeTexts[code].text : std::string_view();
}

// The code whose text is `text`, if any.
constexpr std::optional<Outcome> OutcomeFromText(std::string_view text) {
  for (const OutcomeText& e : kOutcomeTexts)
    if (e.text == text) return e.code;
  return std::nullopt;
}

// A code equals a text when the text is its own.
inline bool operator==(Outcome code, std::string_view text) { return Text(code) == text; }

// Writes the text.
std::ostream& operator<<(std::ostream& os, Outcome code);

}  // namespace commons
