/*
 * Tests how the diagnostics document is produced. The float, string and time text helpers are
 * checked for exact output. EncodeDiagnostics is checked for its full field layout and for how it
 * orders flow pathology entries. WriteDiagnostics is checked for replacing the target through a
 * path+".tmp" file, for building a fresh record when given none, and for returning an error text
 * while removing the temporary file.
 */
#include "core/diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "support/fixtures.h"

namespace {

constexpr std::int64_t kSec = 1'000'000'000;

// Whole values print with no fraction. Plain decimals go down to 0.000001, and smaller magnitudes
// switch to an exponent with no leading zeros, such as 5e-7. From 1e21 the exponent carries a plus
// sign. Between 2^53 and 1e21, only the shortest distinguishing digits are kept and the rest are
// filled with zeros.
TEST(JsonText, Floats) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},
               {3600, "3600"},
               {12.5, "12.5"},
               {0.000001, "0.000001"},
               {5e-7, "5e-7"},
               {1.5e-7, "1.5e-7"},
               {1e21, "1e+21"},
               {3e-9, "3e-9"},
               {1e-100, "1e-100"},
               {7.5, "7.5"},
               {123456789.123, "123456789.123"},
               // Past 2^53 only the digits that tell the value apart are written.
               {73066304958267129856.0, "73066304958267130000"},
               {1e16, "10000000000000000"},
               {-2.5e20, "-250000000000000000000"},
               {9007199254740993.0, "9007199254740992"},
               {12345678901234567.0, "12345678901234568"},
               {9.999999999999999e20, "999999999999999900000"}};
  // Each case starts from an empty string because AppendJsonFloat appends to what is already
  // there.
  for (const auto& c : cases) {
    std::string out;
    core::AppendJsonFloat(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(JsonText, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"a\xffz", "\"a\\ufffdz\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // surrogate
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},                        // truncated
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    core::AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Only whole seconds are printed, in UTC. The fraction is dropped toward the earlier second, so -1
// ns prints as the last second before the epoch rather than the epoch itself.
TEST(JsonText, Times) {
  EXPECT_EQ(core::JsonTimeText(commons::kZeroInstant), "0001-01-01T00:00:00Z");
  EXPECT_EQ(core::JsonTimeText(0), "1970-01-01T00:00:00Z");
  // 2024-03-01T10:00:00.999Z: the fraction is dropped, not carried.
  EXPECT_EQ(core::JsonTimeText(1709287200LL * kSec + 999000000), "2024-03-01T10:00:00Z");
  EXPECT_EQ(core::JsonTimeText(951782400LL * kSec), "2000-02-29T00:00:00Z");
  EXPECT_EQ(core::JsonTimeText(-1), "1969-12-31T23:59:59Z");
}

TEST(DiagnosticsDocument, FreshRecordLayout) {
  commons::SessionDiagnostics d = commons::NewSessionDiagnostics(commons::kZeroInstant);
  // The second argument sets generated_utc and does not affect the session times.
  std::string doc = core::EncodeDiagnostics(d, 1709368200LL * kSec);
  // The layout is fixed: two-space indent, this field order, and four stale-seconds histogram
  // slots. An empty pathology list prints as [].
  EXPECT_EQ(doc,
            "{\n"
            "  \"session_start_utc\": \"0001-01-01T00:00:00Z\",\n"
            "  \"session_end_utc\": \"0001-01-01T00:00:00Z\",\n"
            "  \"generated_utc\": \"2024-03-02T08:30:00Z\",\n"
            "  \"capture_span_from_plausible_packets_s\": 0,\n"
            "  \"n_pcap_records_read\": 0,\n"
            "  \"n_skipped_non_ip\": 0,\n"
            "  \"n_skipped_implausible_ts\": 0,\n"
            "  \"n_dropped_all_implausible_flows\": 0,\n"
            "  \"n_dropped_below_min_flow_packets\": 0,\n"
            "  \"n_split_on_new_clienthello\": 0,\n"
            "  \"n_split_on_syn_reuse\": 0,\n"
            "  \"n_split_on_idle_timeout\": 0,\n"
            "  \"n_dns_answers_accepted\": 0,\n"
            "  \"n_dns_answers_rejected_qr\": 0,\n"
            "  \"n_dns_answers_rejected_source\": 0,\n"
            "  \"n_dns_answers_rejected_txnid\": 0,\n"
            "  \"n_dns_stale_seconds_hist\": [\n"
            "    0,\n"
            "    0,\n"
            "    0,\n"
            "    0\n"
            "  ],\n"
            "  \"n_dns_post_hoc\": 0,\n"
            "  \"schema_version\": 3,\n"
            "  \"producer_version\": \"" +
                std::string(core::kProducerVersion) +
                "\",\n"
                "  \"flow_pathology\": []\n"
                "}");
}

// Entries are sorted by flow_id, and entries with the same flow keep the order they were added in,
// so the two for flow 5 stay clienthello then carry. "extra" appears only when its text is
// non-empty, and it is escaped like any JSON string. A call with no split reason records "first".
TEST(DiagnosticsDocument, PathologySortedStableWithSplitReasonAndExtra) {
  commons::SessionDiagnostics d = commons::NewSessionDiagnostics(commons::kZeroInstant);
  d.NotePlausiblePacket(1709287200LL * kSec);
  d.NotePlausiblePacket(1709287212LL * kSec + 500000000);
  d.SkippedNonIP = 4;
  d.AddFlowPathology(5, commons::SNIReason::kClientHello, commons::SniSuccess::kTcpCh, "", commons::SplitCause::kFirst);
  d.AddFlowPathology(5, commons::SNIReason::kCarry, commons::ResolutionDetail::kCarryTcp, "x<y",
                     commons::SplitCause::kFirst);
  d.AddFlowPathology(3, commons::SNIReason::kCarryRefused, commons::ResolutionDetail::kClosedPriorFlow, "",
                     commons::SplitCause::kSynReuse);
  d.AddFlowPathology(9, commons::SNIReason::kNotTLS, commons::ResolutionDetail::kNotTlsPort,
                     "");  // no split reason given: "first"
  std::string doc = core::EncodeDiagnostics(d, 0);
  EXPECT_NE(doc.find("\"session_end_utc\": \"2024-03-01T10:00:12Z\""), std::string::npos);
  // The span is the end minus the start of the two plausible packets: 12.5 s.
  EXPECT_NE(doc.find("\"capture_span_from_plausible_packets_s\": 12.5,"), std::string::npos);
  EXPECT_NE(doc.find("\"n_skipped_non_ip\": 4,"), std::string::npos);
  const char* want =
      "  \"flow_pathology\": [\n"
      "    {\n"
      "      \"flow_id\": 3,\n"
      "      \"reason\": \"carry_refused\",\n"
      "      \"specific_detail\": \"closed_prior_flow\",\n"
      "      \"split_reason\": \"syn_reuse\"\n"
      "    },\n"
      "    {\n"
      "      \"flow_id\": 5,\n"
      "      \"reason\": \"clienthello\",\n"
      "      \"specific_detail\": \"tcp_ch\",\n"
      "      \"split_reason\": \"first\"\n"
      "    },\n"
      "    {\n"
      "      \"flow_id\": 5,\n"
      "      \"reason\": \"carry\",\n"
      "      \"specific_detail\": \"carry_tcp\",\n"
      "      \"split_reason\": \"first\",\n"
      "      \"extra\": \"x\\u003cy\"\n"
      "    },\n"
      "    {\n"
      "      \"flow_id\": 9,\n"
      "      \"reason\": \"not_tls\",\n"
      "      \"specific_detail\": \"not_tls_port\",\n"
      "      \"split_reason\": \"first\"\n"
      "    }\n"
      "  ]\n"
      "}";
  ASSERT_NE(doc.find(want), std::string::npos) << doc;
  // The pathology block must end the document exactly, so it is the last field and nothing follows
  // the closing brace.
  EXPECT_EQ(doc.size(), doc.find(want) + std::strlen(want));
}

// The stale .tmp file is much longer than a fresh document. If the write only overwrote it without
// truncating, leftover 'x' bytes would remain after the closing brace and the back() check would
// fail.
TEST(WriteDiagnostics, ReplacesTargetThroughTemporaryFile) {
  testsupport::TempDir dir;
  std::string path = dir.File("d.json");
  {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("old", f);
    std::fclose(f);
    f = std::fopen((path + ".tmp").c_str(), "w");
    std::fputs(std::string(100000, 'x').c_str(), f);
    std::fclose(f);
  }
  commons::SessionDiagnostics d = commons::NewSessionDiagnostics(commons::kZeroInstant);
  EXPECT_EQ(core::WriteDiagnostics(&d, path), "");
  std::string doc = testsupport::ReadFile(path);
  EXPECT_EQ(doc.front(), '{');
  EXPECT_EQ(doc.back(), '}');
  EXPECT_FALSE(testsupport::FileExists(path + ".tmp"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 0022 bits are masked off on both sides, so a umask that removes group or other write does
  // not change the result.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST(WriteDiagnostics, NoRecordWritesAFreshOneStartedNow) {
  testsupport::TempDir dir;
  // With no record given, a fresh one is created whose start is taken when the call runs, so it
  // never shows the zero instant's year 0001.
  EXPECT_EQ(core::WriteDiagnostics(nullptr, dir.File("d.json")), "");
  std::string doc = testsupport::ReadFile(dir.File("d.json"));
  EXPECT_EQ(doc.find("\"session_start_utc\": \"0001"), std::string::npos);
  EXPECT_NE(doc.find("\"schema_version\": 3"), std::string::npos);
}

TEST(WriteDiagnostics, ErrorsAreReturnedAndTargetKept) {
  testsupport::TempDir dir;
  // A missing parent directory makes the write fail, and the failure is reported as a non-empty
  // error text.
  EXPECT_NE(core::WriteDiagnostics(nullptr, dir.File("missing/d.json")), "");
  // The rename fails when the target is a non-empty directory; the temporary file goes too.
  std::string target = dir.File("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((target + "/sub").c_str(), 0755), 0);
  std::string err = core::WriteDiagnostics(nullptr, target);
  // rfind with position 0 only matches at the start, so this checks that the error text begins
  // with "rename ".
  EXPECT_EQ(err.rfind("rename ", 0), 0u) << err;
  EXPECT_FALSE(testsupport::FileExists(target + ".tmp"));
  EXPECT_TRUE(testsupport::FileExists(target + "/sub"));
}

}  // namespace
