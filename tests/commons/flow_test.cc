#include "commons/flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <concepts>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commons/session_diagnostics.h"

namespace commons {
namespace {

// Checks one vocabulary's table against its lookups: each code has its own text, the empty
// text only for the "nothing" code, the printed form is the text, and a value past the table
// has none. Texts already in `seen` (from another vocabulary written to the same field)
// count as used twice. A text is a bare word of lower-case letters, digits and underscores,
// so that it goes into a CSV cell unquoted and into the JSON document unescaped, and it is
// never one of the sentinels of the name fields.
template <typename Code, std::size_t N>
void ExpectOwnTexts(const CodeText<Code> (&table)[N], std::set<std::string_view>& seen,
                    std::optional<Code> none = std::nullopt) {
  for (const CodeText<Code>& row : table) {
    const std::string_view text = Text(row.code);
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(text.empty(), none == row.code) << row.text;
    if (!text.empty()) {
      EXPECT_TRUE(seen.insert(text).second) << "text used twice: " << text;
    }
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    })) << text;
    EXPECT_NE(text, kSniUnexamined);
    EXPECT_NE(text, kNoName);
    std::ostringstream os;
    os << row.code;
    EXPECT_EQ(os.str(), text);
  }
  EXPECT_EQ(Text(Code::kCount), "");
}

// The outcome texts that the outputs carry. The three detail vocabularies share the
// specific_detail field of the diagnostics document, so a text may belong to only one of
// them. The reason codes are exactly the eight that rows may show.
TEST(OutcomeTexts, EachCodeHasItsOwnText) {
  std::set<std::string_view> reasons, details, splits;
  ExpectOwnTexts(kSNIReasonTexts, reasons, std::optional(SNIReason::kNone));
  ExpectOwnTexts(kChFailureTexts, details, std::optional(ChFailure::kNone));
  ExpectOwnTexts(kSniSuccessTexts, details, std::optional(SniSuccess::kNone));
  ExpectOwnTexts(kResolutionDetailTexts, details);
  ExpectOwnTexts(kSplitCauseTexts, splits);

  const std::vector<std::string_view> reasonTexts = {
      Text(SNIReason::kClientHello),        Text(SNIReason::kCarry),
      Text(SNIReason::kCarryRefused),       Text(SNIReason::kNotTLS),
      Text(SNIReason::kNoClientHello),      Text(SNIReason::kUnlinkableMigration),
      Text(SNIReason::kUnsupportedVersion), Text(SNIReason::kChParseFailed)};
  EXPECT_EQ(reasonTexts,
            (std::vector<std::string_view>{"clienthello", "carry", "carry_refused", "not_tls", "no_clienthello",
                                           "unlinkable_migration", "unsupported_version", "ch_parse_failed"}));
  EXPECT_EQ(Text(SplitCause::kFirst), "first");
  EXPECT_EQ(Text(SplitCause::kSynReuse), "syn_reuse");
  EXPECT_EQ(Text(SplitCause::kSecondCh), "second_ch");
}

// A pathology detail keeps the vocabulary of its code: the same number from two vocabularies
// is two different details with two different texts.
TEST(OutcomeTexts, PathologyDetailKeepsItsVocabulary) {
  static_assert(static_cast<int>(ResolutionDetail::kCarryQuicCid) == static_cast<int>(ChFailure::kTruncated));
  static_assert(static_cast<int>(ChFailure::kTruncated) == static_cast<int>(SniSuccess::kQuicInitialMulti));
  const PathologyDetail carry = ResolutionDetail::kCarryQuicCid;
  const PathologyDetail truncated = ChFailure::kTruncated;
  const PathologyDetail multi = SniSuccess::kQuicInitialMulti;
  EXPECT_NE(carry, truncated);
  EXPECT_NE(truncated, multi);
  EXPECT_NE(carry, multi);
  EXPECT_EQ(Text(carry), "carry_quic_cid");
  EXPECT_EQ(Text(truncated), "truncated");
  EXPECT_EQ(Text(multi), "quic_initial_multi");
  EXPECT_EQ(carry, ResolutionDetail::kCarryQuicCid);
  EXPECT_EQ(Text(PathologyDetail()), "");
}

// Each field takes codes of its own vocabulary only; mixing them, or comparing a code with a
// text or a number, does not compile.
static_assert(std::is_assignable_v<decltype(Flow::Reason)&, SNIReason>);
static_assert(!std::is_assignable_v<decltype(Flow::Reason)&, SplitCause>);
static_assert(!std::is_assignable_v<decltype(Flow::SplitReason)&, SNIReason>);
static_assert(!std::is_assignable_v<decltype(Flow::ChParseFailureDetail)&, SniSuccess>);
static_assert(!std::is_assignable_v<decltype(Flow::SniSuccessDetail)&, ChFailure>);
static_assert(!std::is_assignable_v<decltype(FlowPathologyEntry::SpecificDetail)&, SNIReason>);
static_assert(!std::is_assignable_v<decltype(FlowPathologyEntry::SpecificDetail)&, SplitCause>);
static_assert(!std::equality_comparable_with<SNIReason, SplitCause>);
static_assert(!std::equality_comparable_with<ChFailure, SniSuccess>);
static_assert(!std::equality_comparable_with<SNIReason, std::string_view>);
static_assert(!std::is_convertible_v<SNIReason, int>);

TEST(Flow, NewFlowDefaults) {
  Flow f;
  EXPECT_EQ(f.SNI, "na");
  EXPECT_EQ(f.ALPN, "");
  EXPECT_EQ(f.Reason, SNIReason::kNone);
  EXPECT_EQ(f.SplitReason, SplitCause::kFirst);
  EXPECT_FALSE(f.HasClientSeq);
  EXPECT_TRUE(f.Packets.empty());
}

TEST(PacketInfo, CompactWithoutPayload) {
  EXPECT_LE(sizeof(PacketInfo), 40u);
  PacketInfo p;
  EXPECT_TRUE(p.Transport_payload.empty());
  std::uint8_t bytes[] = {1, 2, 3};
  p.Transport_payload = Payload::Copy(bytes);
  ASSERT_EQ(p.Transport_payload.size(), 3u);
  EXPECT_EQ(p.Transport_payload.view()[2], 3);
}

}  // namespace
}  // namespace commons
