// Every capture of the shared corpus through the real executable: the run either completes
// (status 0) with well-formed outputs, or refuses the capture with one logged opening error.
// Under the sanitizer build this drives the whole pipeline over hundreds of real and
// malformed captures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"

namespace {

using testsupport::ReadFile;

// Splits CSV text into records of fields (quoted fields may hold commas, quotes, line feeds).
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
      continue;
    }
    any = true;
    if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else if (c == '\n') {
      row.push_back(std::move(field));
      field.clear();
      rows.push_back(std::move(row));
      row.clear();
      any = false;
    } else {
      field.push_back(c);
    }
  }
  if (any) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Checks one completed run's outputs; returns the problems found.
std::string CheckOutputs(const testsupport::TempDir& dir) {
  static const std::set<std::string> kReasons = {
      "clienthello",         "carry",          "carry_refused", "not_tls", "no_clienthello", "unlinkable_migration",
      "unsupported_version", "ch_parse_failed"};
  std::string problems;
  const std::string flows = ReadFile(dir.File("flows.csv"));
  auto rows = ParseCsv(flows);
  if (!rows.empty()) {
    if (rows[0].size() != 11 || rows[0][0] != "FlowId") problems += "bad flows header; ";
    for (std::size_t i = 1; i < rows.size(); ++i) {
      if (rows[i].size() != 11) {
        problems += "flow row with " + std::to_string(rows[i].size()) + " fields; ";
        break;
      }
      if (!kReasons.count(rows[i][9])) {
        problems += "flow " + rows[i][0] + " has reason '" + rows[i][9] + "'; ";
        break;
      }
    }
  }
  const std::string packets = ReadFile(dir.File("packets.csv"));
  if (flows.empty() != packets.empty()) problems += "only one of flows/packets CSV written; ";
  if (ReadFile(dir.File("dns.csv")).rfind("ip,canonical_name,answer_ts\n", 0) != 0) problems += "bad DNS CSV; ";
  const std::string diag = ReadFile(dir.File("diag.json"));
  if (diag.empty() || diag.front() != '{' || diag.back() != '}') problems += "bad diagnostics JSON; ";
  return problems;
}

TEST(Corpus, EveryCaptureCompletesOrIsRefusedWithAnOpeningError) {
  const std::string dir = testsupport::SharedCapturesDir();
  if (dir.empty()) GTEST_SKIP() << "no shared captures folder";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".pcap") != std::string::npos || name.find(".cap") != std::string::npos) {
      files.push_back(e.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  const std::regex told(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (capture ends inside [a-z ]+ \(cut short\) after \d+ records?|)"
      R"(left out \d+ of \d+ packets with a TCP or UDP five-tuple: [^\n]*; --timestamp-(floor|ceiling) moves the )"
      R"((first|second) bound(, --timestamp-ceiling the second)?|)"
      R"(left out \d+ records? of link type \d+ \((?:[A-Z0-9_]+|unknown)\), which flowsift does not decode)\n)");
  const std::regex refused(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to read PCAP file:failed to (read magic bytes|open pcap|open pcapng): [^\n]+\n)");
  std::mutex mu;
  std::vector<std::string> failures;
  std::atomic<std::size_t> next{0}, completed{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < files.size();) {
      testsupport::TempDir out;
      auto r = testsupport::RunFlowsift(
          {files[i], out.File("flows.csv"), out.File("packets.csv"), out.File("dns.csv"), out.File("diag.json")});
      std::string problem;
      if (r.status == 0) {
        problem = CheckOutputs(out);
        // Real captures are often old or cut short: the run says so, and nothing else.
        const std::string err = std::regex_replace(r.err, told, "");
        if (!err.empty()) problem += "unexpected stderr: " + err.substr(0, 300);
        ++completed;
      } else if (r.status != 1 || !std::regex_match(r.err, refused)) {
        problem = "status " + std::to_string(r.status) + ": " + r.err.substr(0, 2000);
      }
      if (!problem.empty()) {
        std::lock_guard lock(mu);
        failures.push_back(files[i] + ": " + problem);
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency()); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  // Nearly all of the corpus is readable; a broken reader would refuse much of it.
  EXPECT_GT(completed.load(), files.size() * 9 / 10);
}

// The columns of a CSV text's records without those at `drop` (0-based; negative from the end).
std::vector<std::vector<std::string>> Without(const std::string& text, std::set<int> drop) {
  auto rows = ParseCsv(text);
  for (auto& row : rows) {
    std::vector<std::string> kept;
    const int n = static_cast<int>(row.size());
    for (int i = 0; i < n; ++i) {
      if (!drop.count(i) && !drop.count(i - n)) kept.push_back(row[i]);
    }
    row = kept;
  }
  return rows;
}

// Old captures read with the floor moved back give what the same captures moved past 2020
// give with the default floor: the same flows, names, reasons, rows and counts, time columns
// aside.
TEST(Corpus, LowerFloorReadsOldCapturesLikeTheSameCapturesMovedPast2020) {
  const std::string dir = testsupport::SharedCapturesDir();
  if (dir.empty()) GTEST_SKIP() << "no shared captures folder";
  const std::string editcap = "/usr/bin/editcap";  // tshark's package
  if (!testsupport::FileExists(editcap)) GTEST_SKIP() << "editcap not installed";
  constexpr long long k2021 = 1609459200, k2020 = 1577836800;
  const struct {
    const char* name;
    long long first;  // the whole second of its first packet
  } olds[] = {
      {"netflix.pcap", 1484319030},        // DNS answers and TLS names
      {"alexa-app.pcapng", 1490976022},    // pcapng
      {"smtp-starttls.pcap", 1388017124},  // five years between its two flows
  };
  for (const auto& old : olds) {
    SCOPED_TRACE(old.name);
    const std::string capture = dir + "/" + old.name;
    if (!testsupport::FileExists(capture)) continue;
    const long long shift = k2021 - old.first;
    testsupport::TempDir a, b;
    auto moved = testsupport::RunProgram({editcap, "-t", std::to_string(shift), capture, b.File("in")});
    ASSERT_EQ(moved.status, 0) << moved.err;
    const auto run = [](const testsupport::TempDir& d, std::vector<std::string> args) {
      for (const char* f : {"flows.csv", "packets.csv", "dns.csv", "diag.json"}) args.push_back(d.File(f));
      return testsupport::RunFlowsift(args);
    };
    const auto r_old = run(a, {"--timestamp-floor", std::to_string(k2020 - shift), capture});
    const auto r_moved = run(b, {b.File("in")});
    ASSERT_EQ(r_old.status, 0) << r_old.err;
    ASSERT_EQ(r_moved.status, 0) << r_moved.err;
    EXPECT_EQ(r_old.err, "");
    EXPECT_EQ(r_moved.err, "");
    const std::string flows = ReadFile(b.File("flows.csv"));
    EXPECT_NE(flows.find(",clienthello,"), std::string::npos);
    EXPECT_EQ(Without(ReadFile(a.File("flows.csv")), {2, 3}), Without(flows, {2, 3}));
    EXPECT_EQ(Without(ReadFile(a.File("packets.csv")), {2}), Without(ReadFile(b.File("packets.csv")), {2}));
    EXPECT_EQ(Without(ReadFile(a.File("dns.csv")), {-1}), Without(ReadFile(b.File("dns.csv")), {-1}));
    const std::regex times(R"(\n  "(session_start|session_end|generated)_utc": "[^"]*",)");
    EXPECT_EQ(std::regex_replace(ReadFile(a.File("diag.json")), times, ""),
              std::regex_replace(ReadFile(b.File("diag.json")), times, ""));
  }
}

}  // namespace
