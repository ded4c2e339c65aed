#include "commons/cell_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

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

}  // namespace
