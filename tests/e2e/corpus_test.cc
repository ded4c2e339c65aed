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
        if (!r.err.empty()) problem += "unexpected stderr: " + r.err.substr(0, 300);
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

}  // namespace
