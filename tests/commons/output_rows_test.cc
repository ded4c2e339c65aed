#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "commons/output_rows.h"
#include "support/fixtures.h"

namespace {

using commons::CsvWriter;

constexpr std::int64_t kSec = 1'000'000'000;

std::string TimeText(commons::Instant t) {
  char buf[commons::kCsvTimeMax];
  return std::string(buf, commons::FormatCsvTime(buf, t));
}

TEST(FormatCsvTime, CasesFromTheFormat) {
  struct Case {
    std::int64_t ns;
    const char* want;
    const char* why;
  } cases[] = {
      {1700000000LL * kSec + 123456000, "1700000000.123456", "microsecond time kept"},
      {1700000000LL * kSec + 123456789, "1700000000.123457", "nanoseconds rounded, not cut"},
      {1700000000LL * kSec + 999999999, "1700000001.000000", "rounding carries into the seconds"},
      {1700000000007812480LL, "1700000000.007812", "exact tie goes to the even digit"},
      {0, "0.000000", "the epoch"},
      {1, "0.000000", "one nanosecond"},
      {500, "0.000000", "half a microsecond is a tie to even"},
      {1500, "0.000002", "tie to even upwards"},
      {-1500000000, "-1.500000", "before the epoch"},
      {1577836800LL * kSec, "1577836800.000000", "whole seconds"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeText(c.ns), c.want) << c.why;
}

// The exact rounding must agree with a correctly rounded fixed-precision conversion of the
// same float, over present-day times and arbitrary ones.
TEST(FormatCsvTime, AgreesWithCorrectlyRoundedConversion) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    std::int64_t ns;
    switch (i % 3) {
      case 0: ns = 1500000000LL * kSec + static_cast<std::int64_t>(rng() % (400000000ULL * kSec)); break;
      case 1: ns = static_cast<std::int64_t>(rng()); break;
      default: ns = static_cast<std::int64_t>(rng() % 100000000000ULL) - 50000000000LL; break;
    }
    char want[64];
    double y = static_cast<double>(ns) / 1e9;
    auto r = std::to_chars(want, want + sizeof want, y, std::chars_format::fixed, 6);
    ASSERT_EQ(TimeText(ns), std::string(want, r.ptr)) << ns;
  }
}

TEST(CsvSafe, ScreensControlBytesAndBrokenUtf8) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"example.com", "example.com"},
      {"", ""},
      {"nan", "nan"},
      {"a\tb", "nan"},
      {"a\rb", "nan"},
      {"a\nb", "nan"},
      {std::string("a\0b", 3), "nan"},
      {"a\x1f", "nan"},
      {"\x7f", "nan"},
      {"b\xc3\xbc"
       "cher.de",
       "b\xc3\xbc"
       "cher.de"},
      {"a b,\"c\"", "a b,\"c\""},
      // A cell a CSV reader cannot decode makes it refuse the whole file: strict UTF-8 or "nan".
      {"\xff\xfe.example", "nan"},
      {"h\xc3\x28", "nan"},                                      // lead byte without its continuation
      {"a\xc3", "nan"},                                          // cut short at the end
      {"\xe2\x82", "nan"},                                       // three-byte form cut short
      {"\x80", "nan"},                                           // continuation byte alone
      {"\xc0\xaf", "nan"},                                       // overlong "/"
      {"\xe0\x80\xaf", "nan"},                                   // overlong, three bytes
      {"\xf0\x80\x80\xaf", "nan"},                               // overlong, four bytes
      {"\xed\xa0\x80", "nan"},                                   // surrogate U+D800
      {"\xf4\x90\x80\x80", "nan"},                               // U+110000
      {"\xf8\x88\x80\x80\x80", "nan"},                           // five-byte form
      {"\xed\x9f\xbf\xee\x80\x80", "\xed\x9f\xbf\xee\x80\x80"},  // U+D7FF, U+E000 around the surrogates
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},                  // U+10FFFF, the last code point
      {"xn--bcher-kva.\xe4\xbe\x8b\xf0\x9f\x98\x80", "xn--bcher-kva.\xe4\xbe\x8b\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(commons::csvSafe(c.in), c.want) << c.in;
}

TEST(CsvQuoting, WhenACellIsQuoted) {
  struct Case {
    std::string in;
    bool quoted;
  } cases[] = {
      {"", false},
      {"plain", false},
      {"a,b", true},
      {"say \"hi\"", true},
      {"a\rb", true},
      {"a\nb", true},
      {" lead", true},
      {"trail ", false},
      {"\tx", true},
      {"\x0b", true},
      {"\xc2\xa0x", true},      // U+00A0
      {"\xc2\x85", true},       // U+0085
      {"\xe1\x9a\x80", true},   // U+1680
      {"\xe2\x80\x80", true},   // U+2000
      {"\xe2\x80\x8a", true},   // U+200A
      {"\xe2\x80\x8b", false},  // U+200B zero width space is not white space
      {"\xe2\x80\xa8", true},   // U+2028
      {"\xe2\x80\xa9", true},   // U+2029
      {"\xe2\x80\xaf", true},   // U+202F
      {"\xe2\x81\x9f", true},   // U+205F
      {"\xe3\x80\x80", true},   // U+3000
      {"\xc2", false},          // truncated sequence: no white space
      {"\xa0", false},          // a lone continuation byte is not U+00A0
      {"\xe2\x80", false},
      {"x\xc2\xa0", false},  // only the first character counts
      {"\\.", true},
      {"a\\.", false},
      {"\\.a", false},
      {"\\", false},
  };
  for (const auto& c : cases) EXPECT_EQ(commons::CsvFieldNeedsQuotes(c.in), c.quoted) << c.in;
}

std::string WriteRowsToFile(const std::vector<std::vector<std::string_view>>& rows) {
  testsupport::TempDir dir;
  std::string err;
  auto w = CsvWriter::Create(dir.File("out.csv"), err);
  EXPECT_TRUE(w) << err;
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
  std::string err;
  auto w = CsvWriter::Create(dir.File("out.csv"), err);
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
  std::string err;
  auto w = CsvWriter::Create(dir.File("out.csv"), err);
  ASSERT_TRUE(w) << err;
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

TEST(CsvWriterTest, CreateReportsTheOpenError) {
  std::string err;
  EXPECT_EQ(CsvWriter::Create("/nonexistent-dir/x.csv", err), nullptr);
  EXPECT_EQ(err.rfind("open /nonexistent-dir/x.csv: ", 0), 0u) << err;
}

commons::FiveTuple V4Tuple() {
  commons::FiveTuple t;
  t.ClientIP = commons::IPAddress::FromBytes(testsupport::IpAddr("192.0.2.10"));
  t.ServerIP = commons::IPAddress::FromBytes(testsupport::IpAddr("198.51.100.9"));
  t.ClientPort = 51514;
  t.ServerPort = 443;
  t.Protocol = 6;
  return t;
}

template <typename Row>
std::string RowText(const Row& row) {
  testsupport::TempDir dir;
  std::string err;
  auto w = CsvWriter::Create(dir.File("r.csv"), err);
  row.WriteTo(*w);
  EXPECT_EQ(w->Close(), "");
  return testsupport::ReadFile(dir.File("r.csv"));
}

TEST(RowRecords, MergedFlowsRow) {
  commons::FiveTuple t = V4Tuple();
  commons::SaveFlow f;
  f.FlowId = 12;
  f.FiveTuple = &t;
  f.StartTime = 1700000000LL * kSec + 123456000;
  f.EndTime = 1700000003LL * kSec + 500000000;
  f.SNI = "nan";
  f.ALPN = "nan";
  f.Reason = "no_clienthello";
  EXPECT_EQ(RowText(f),
            "12,192.0.2.10:51514->198.51.100.9:443->(Protocol: 6),1700000000.123456,1700000003.500000,nan,"
            "nan,,,,no_clienthello,0\n");

  // Screening and quoting of the text cells; the unsigned counter never turns negative.
  f.SNI = "a,b";
  f.ALPN = "h2\t";
  f.Reason = "\\.";
  f.ImplausibleTsSkipped = 4294967295u;
  EXPECT_EQ(RowText(f),
            "12,192.0.2.10:51514->198.51.100.9:443->(Protocol: 6),1700000000.123456,1700000003.500000,\"a,b\","
            "nan,,,,\"\\.\",4294967295\n");
  f.SNI = "";
  f.ALPN = "h2";
  f.Reason = "carry";
  f.ImplausibleTsSkipped = 0;
  EXPECT_EQ(RowText(f),
            "12,192.0.2.10:51514->198.51.100.9:443->(Protocol: 6),1700000000.123456,1700000003.500000,,h2,,,,"
            "carry,0\n");
}

TEST(RowRecords, Ipv6TupleIsNeitherBracketedNorQuoted) {
  commons::FiveTuple t;
  t.ClientIP = commons::IPAddress::FromBytes(testsupport::IpAddr("2001:db8::1"));
  t.ServerIP = commons::IPAddress::FromBytes(testsupport::IpAddr("2001:db8::2"));
  t.ClientPort = 1;
  t.ServerPort = 443;
  t.Protocol = 17;
  commons::SaveFlow f;
  f.FiveTuple = &t;
  f.StartTime = f.EndTime = 1700000000LL * kSec;
  f.SNI = f.ALPN = "nan";
  f.Reason = "not_tls";
  EXPECT_EQ(RowText(f),
            "0,2001:db8::1:1->2001:db8::2:443->(Protocol: 17),1700000000.000000,1700000000.000000,nan,nan,,,,"
            "not_tls,0\n");
}

// Packet records are formatted into fixed room: the widest values of every cell must fit it.
TEST(RowRecords, PacketRows) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    commons::SavePacket row;
    const char* want;
  } cases[] = {
      {{12, 74, 1700000000LL * kSec + 123456000, 1}, "12,74,1700000000.123456,1\n"},
      {{0, 0, 0, 0}, "0,0,0.000000,0\n"},
      {{kMin, kMin, kMin, 255}, "-9223372036854775808,-9223372036854775808,-9223372036.854776,255\n"},
  };
  for (const Case& c : cases) {
    char buf[commons::SavePacket::kMaxRecord + 8];
    std::memset(buf, '#', sizeof buf);
    char* end = c.row.Format(buf);
    ASSERT_LE(static_cast<std::size_t>(end - buf), commons::SavePacket::kMaxRecord) << c.want;
    EXPECT_EQ(std::string(buf, end), c.want);
    EXPECT_EQ(buf[commons::SavePacket::kMaxRecord], '#') << "wrote past its room";
  }
}

TEST(RowRecords, DnsRows) {
  commons::SaveDnsObs d{"2001:db8::5", "www.example.com", 1700000000LL * kSec + 1000};
  EXPECT_EQ(RowText(d), "2001:db8::5,www.example.com,1700000000.000001\n");
  d.CanonicalName = "bad\nname";
  d.IP = "";
  EXPECT_EQ(RowText(d), ",nan,1700000000.000001\n");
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

}  // namespace

namespace {
TEST(OsErrorText, ReadsLikeTheSystemsOwnTexts) {
  EXPECT_EQ(commons::OsErrorText(EACCES), "permission denied");
  EXPECT_EQ(commons::OsErrorText(ENOSPC), "no space left on device");
}
}  // namespace
