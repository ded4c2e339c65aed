#include "commons/csv_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commons/output_rows.h"
#include "commons/whole_records.h"
#include "support/csv_file.h"
#include "support/fixtures.h"

namespace {

using commons::CsvWriter;

std::string WriteRowsToFile(const std::vector<std::vector<std::string_view>>& rows) {
  testsupport::TempDir dir;
  auto w = testsupport::OpenCsvFile(dir.File("out.csv"));
  if (!w) return {};
  for (const auto& r : rows) w->WriteRow(r);
  EXPECT_EQ(w->Close(), "");
  return testsupport::ReadFile(dir.File("out.csv"));
}

TEST(CsvWriterTest, EncodesRecords) {
  EXPECT_EQ(WriteRowsToFile({{"a", "", "", "b"}, {"x,y", "q\"q", " s", "\\."}, {"line\nfeed", "cr\rx"}}),
            "a,,,b\n\"x,y\",\"q\"\"q\",\" s\",\"\\.\"\n\"line\nfeed\",\"cr\rx\"\n");
  EXPECT_EQ(WriteRowsToFile({{""}}), "\n");
  EXPECT_EQ(WriteRowsToFile({{"\"\""}}), "\"\"\"\"\"\"\n");
}

TEST(CsvWriterTest, BuffersUntilFullAndKeepsOrderAcrossLargeCells) {
  testsupport::TempDir dir;
  auto w = testsupport::OpenCsvFile(dir.File("out.csv"));
  ASSERT_TRUE(w);
  std::string want;
  std::string big(10000, 'x');
  big[5000] = '"';
  for (int i = 0; i < 300; ++i) {
    std::string cell = "row" + std::to_string(i);
    w->WriteRow({cell, "v"});
    want += cell + ",v\n";
    if (i % 100 == 50) {
      w->WriteRow({big});
      want += "\"" + big.substr(0, 5001) + "\"" + big.substr(5001) + "\"\n";
    }
  }
  // Before the final flush at most one buffer's worth is held back.
  EXPECT_LE(want.size() - testsupport::ReadFile(dir.File("out.csv")).size(), CsvWriter::kBufferSize);
  EXPECT_EQ(w->Close(), "");
  EXPECT_EQ(testsupport::ReadFile(dir.File("out.csv")), want);
}

TEST(CsvWriterTest, FirstErrorIsStickyOnAFullDevice) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/full missing";
  CsvWriter w(fd, true, "/dev/full");
  w.WriteRow({"small"});
  EXPECT_EQ(w.ErrorText(), "") << "still buffered";
  EXPECT_FALSE(w.Flush());
  const std::string text = w.ErrorText();
  EXPECT_EQ(text, "write /dev/full: no space left on device");
  w.WriteRow({"more"});
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(w.Close(), text);
}

// Whatever the mix of records, short and long, encoded here or ahead, the file holds whole
// records at every moment: a run that ends at any point leaves none cut.
TEST(CsvWriterTest, FileOnlyEverHoldsWholeRecords) {
  testsupport::TempDir dir;
  auto w = testsupport::OpenCsvFile(dir.File("out.csv"));
  ASSERT_TRUE(w);
  const int reader = ::open(dir.File("out.csv").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::mt19937 rng(3);
  std::string want;
  for (int i = 0; i < 3000; ++i) {
    const std::string cell(rng() % 7 == 0 ? 1 + rng() % 9000 : rng() % 60, static_cast<char>('a' + i % 26));
    if (i % 3 == 0) {
      std::string records;
      for (std::uint32_t k = rng() % 400; k > 0; --k) records += cell.substr(0, 20) + ",\"q\"\"\"\n";
      w->WriteRaw(records.data(), records.size());
      want += records;
    } else {
      const std::string quoted = "\"" + cell + ",\"";
      w->WriteRow({cell, std::to_string(i), cell.size() % 2 ? std::string_view(cell + ",") : std::string_view()});
      want += cell + "," + std::to_string(i) + "," + (cell.size() % 2 ? quoted : "") + "\n";
    }
    struct stat st;
    ASSERT_EQ(::fstat(reader, &st), 0);
    char last = '\n';
    if (st.st_size > 0) {
      ASSERT_EQ(::pread(reader, &last, 1, st.st_size - 1), 1);
    }
    ASSERT_EQ(last, '\n') << "after record " << i << ", " << st.st_size << " bytes";
  }
  ::close(reader);
  EXPECT_EQ(w->Close(), "");
  EXPECT_EQ(testsupport::ReadFile(dir.File("out.csv")), want);
}

TEST(PipeWriteLengthTest, WholeRecordsUpToPipeBuf) {
  constexpr std::size_t kMax = commons::kPipeAtomicWrite;
  const auto rows = [](std::size_t count, std::size_t len) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) s += std::string(len - 1, 'r') + "\n";
    return s;
  };
  // A quoted cell whose line feed falls at the limit, behind a short record: the limit is
  // reached inside that cell, and its doubled quotes do not close it.
  const std::string inner_lf = "a\n\"" + std::string(kMax - 6, 'q') + "\"\"\n\"\n";
  ASSERT_EQ(inner_lf.find('\n', 2), kMax - 1);
  std::string quoted_rows;
  for (int i = 0; i < 50; ++i) quoted_rows += "\"x,\ny\"," + std::string(92, 'r') + "\n";
  struct Case {
    const char* intent;
    std::string records;
    std::size_t want;
  } cases[] = {
      {"all of a few records", "a,b\nc,d\n", 8},
      {"exactly the limit", rows(32, kMax / 32), kMax},
      {"the records that fit, none cut", rows(50, 100), 4000},
      {"one byte over the limit: the last record waits", rows(32, kMax / 32) + "x\n", kMax},
      {"a first record longer than the limit goes alone", std::string(kMax + 10, 'x') + "\nb\n", kMax + 11},
      {"a line feed in a quoted cell ends no record", inner_lf, 2},
      {"a long first record with a quoted line feed", "\"" + std::string(kMax, 'x') + "\n\"\nb\n", kMax + 4},
      {"quoted cells, none cut", quoted_rows, 4000},
      {"no record end: all of it", "abc", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commons::PipeWriteLength(c.records), c.want) << c.intent;
  }
}

// Every write to a pipe is whole records of at most PIPE_BUF bytes, or one record alone when it
// is longer. A pipe in packet mode shows each write as it was made: a read returns one write,
// or one PIPE_BUF piece of a longer one.
TEST(CsvWriterTest, PipeGetsWholeRecordsInAtomicWrites) {
  int fds[2];
  if (::pipe2(fds, O_DIRECT | O_CLOEXEC) != 0) GTEST_SKIP() << "no packet-mode pipes";
  std::vector<std::string> packets;
  std::thread reader([&] {
    std::string buf(commons::kPipeAtomicWrite, '\0');
    for (ssize_t k; (k = ::read(fds[0], buf.data(), buf.size())) > 0;) packets.emplace_back(buf.data(), k);
  });

  std::string want;
  std::vector<std::size_t> ends = {0};  // every record's end offset
  {
    CsvWriter w(fds[1], true, "pipe");
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
      const std::size_t len = rng() % 11 == 0 ? 1 + rng() % 9000 : rng() % 60;
      std::string cell(len, static_cast<char>('a' + i % 26));
      if (i % 3 == 0) {
        std::string records;
        for (std::uint32_t k = rng() % 200; k > 0; --k) {
          records += cell.substr(0, 20) + ",\"q\"\"\"\n";
          ends.push_back(want.size() + records.size());
        }
        w.WriteRaw(records.data(), records.size());
        want += records;
      } else {
        if (i % 5 == 1 && len > 2) cell[len / 2] = '\n';  // a quoted cell with a line feed
        const std::string_view cells[] = {cell, "x"};
        w.WriteRow(cells);
        const bool quote = commons::CsvFieldNeedsQuotes(cell);
        want += (quote ? "\"" + cell + "\"" : cell) + ",x\n";
        ends.push_back(want.size());
      }
    }
    EXPECT_EQ(w.Close(), "");
  }
  reader.join();

  std::size_t at = 0;
  for (const std::string& p : packets) {
    const std::size_t start = at;
    at += p.size();
    const auto next = std::lower_bound(ends.begin(), ends.end(), at);
    ASSERT_NE(next, ends.end());
    if (*next == at) continue;
    // A piece of a long record's own write: the record is longer than PIPE_BUF, and the write
    // began at its start.
    const std::size_t record_start = *(next - 1), record_end = *next;
    ASSERT_GT(record_end - record_start, commons::kPipeAtomicWrite) << "write cut at " << at;
    ASSERT_GE(start, record_start) << "a long record shares its write";
  }
  std::string got;
  for (const std::string& p : packets) got += p;
  EXPECT_EQ(got, want);
}

// The early exit cuts a file back to its last whole record, also when a write had put part of
// one in, and no write reaches the file after it.
TEST(CsvWriterDeathTest, EarlyExitCutsTheFileBackToItsLastWholeRecord) {
  testsupport::TempDir dir;
  const std::string path = dir.File("out.csv");
  EXPECT_EXIT(
      {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        CsvWriter w(fd, false, path);
        w.WriteRow({"a", "1"});
        w.WriteRow({"b", "2"});
        w.Flush();
        if (::write(fd, "c,", 2) != 2) std::_Exit(2);  // as a write cut short would leave it
        commons::CutOutputsToWholeRecords();
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(testsupport::ReadFile(path), "a,1\nb,2\n");
}

// The header goes in front of a file's first row and nowhere else; a file that must start
// with its header gets it even when no row comes.
TEST(CsvOutputTest, HeaderInFrontOfTheFirstRowOnly) {
  const std::vector<std::string> columns = {"a", "b"};
  std::string text;
  CsvWriter w(&text);
  commons::CsvOutput out(w, columns);
  out.WriteRecords("");
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(text, "") << "no rows, no header";
  out.WriteRecords("1,2\n");
  out.WriteRow(commons::SaveDnsObs{"192.0.2.1", "x", 0});
  out.EnsureHeader();
  out.WriteRecords("3,4\n");
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(text, "a,b\n1,2\n192.0.2.1,x,0.000000\n3,4\n");

  std::string always;
  CsvWriter w2(&always);
  commons::CsvOutput dns(w2, commons::DnsObsSchema);
  dns.EnsureHeader();
  dns.EnsureHeader();
  ASSERT_TRUE(w2.Flush());
  EXPECT_EQ(always, "ip,canonical_name,answer_ts\n");
}

TEST(OsErrorText, ReadsLikeTheSystemsOwnTexts) {
  EXPECT_EQ(commons::OsErrorText(EACCES), "permission denied");
  EXPECT_EQ(commons::OsErrorText(ENOSPC), "no space left on device");
}
}  // namespace
