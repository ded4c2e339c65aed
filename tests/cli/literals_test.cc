/*
 * Tests the literal helpers behind the flag parser, each through a table of text and expected
 * outcome. The tables cover integers with base prefixes, underscores and saturating range errors,
 * and decimals with hex mantissas, infinity words and range errors. They also cover timestamps as
 * dates, UTC date-times or Unix seconds, counted in nanoseconds. Each parser returns a value with
 * a LiteralError, and the loops compare the value only where that error says it means something.
 * QuoteText escaping, FormatFloat's shortest output and SecondsToDuration's truncation are checked
 * the same way.
 */
#include "cli/literals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace cli {
namespace {

// The int64 limits and infinity, which range errors saturate to and conversions clamp at.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One integer row. value is compared only when error is not kSyntax, so syntax rows leave it 0.
struct IntCase {
  std::string text;
  std::int64_t value;
  LiteralError error;
};

// 0x, 0o and 0b prefixes work in either case, and a bare leading zero means octal, so 08 is a
// syntax error. -0x8000000000000000 fits as the minimum while 0x8000000000000000 is out of range,
// so the sign is counted when the range is checked.
TEST(IntLiteral, SyntaxBasesUnderscoresAndRange) {
  const IntCase cases[] = {
      // Plain decimal and signs.
      {"0", 0, LiteralError::kNone},
      {"3", 3, LiteralError::kNone},
      {"-5", -5, LiteralError::kNone},
      {"+7", 7, LiteralError::kNone},
      // Base prefixes in both cases; a bare leading zero means octal.
      {"0x10", 16, LiteralError::kNone},
      {"0X1f", 31, LiteralError::kNone},
      {"010", 8, LiteralError::kNone},
      {"-010", -8, LiteralError::kNone},
      {"0o17", 15, LiteralError::kNone},
      {"0O17", 15, LiteralError::kNone},
      {"0b101", 5, LiteralError::kNone},
      {"0B11", 3, LiteralError::kNone},
      {"00", 0, LiteralError::kNone},
      // Single underscores between digits, also right after a base prefix or a leading zero.
      {"1_000", 1000, LiteralError::kNone},
      {"0x_ff", 255, LiteralError::kNone},
      {"0b_1_0", 2, LiteralError::kNone},
      {"0_7", 7, LiteralError::kNone},
      {"-1_0", -10, LiteralError::kNone},
      // The edges of the signed 64-bit range.
      {"9223372036854775807", kMax, LiteralError::kNone},
      {"-9223372036854775808", kMin, LiteralError::kNone},
      {"-0x8000000000000000", kMin, LiteralError::kNone},
      {"0x7fffffffffffffff", kMax, LiteralError::kNone},
      // Not integer literals.
      {"", 0, LiteralError::kSyntax},
      {"+", 0, LiteralError::kSyntax},
      {"-", 0, LiteralError::kSyntax},
      {"abc", 0, LiteralError::kSyntax},
      {"08", 0, LiteralError::kSyntax},
      {"0x", 0, LiteralError::kSyntax},
      {"0b", 0, LiteralError::kSyntax},
      {"0o", 0, LiteralError::kSyntax},
      {"0xg", 0, LiteralError::kSyntax},
      {"0b2", 0, LiteralError::kSyntax},
      {"0x_", 0, LiteralError::kSyntax},
      {"1__0", 0, LiteralError::kSyntax},
      {"_1", 0, LiteralError::kSyntax},
      {"1_", 0, LiteralError::kSyntax},
      {"+-1", 0, LiteralError::kSyntax},
      {"--1", 0, LiteralError::kSyntax},
      {"1.5", 0, LiteralError::kSyntax},
      {"1e3", 0, LiteralError::kSyntax},
      {" 1", 0, LiteralError::kSyntax},
      {"1 ", 0, LiteralError::kSyntax},
      // Beyond 64 bits, saturated to the nearest limit.
      {"9223372036854775808", kMax, LiteralError::kRange},
      {"-9223372036854775809", kMin, LiteralError::kRange},
      {"0x8000000000000000", kMax, LiteralError::kRange},
      {"18446744073709551616", kMax, LiteralError::kRange},
      {"-99999999999999999999999", kMin, LiteralError::kRange},
      // Overflow is noticed before the later bad character.
      {"99999999999999999999x", kMax, LiteralError::kRange},
  };
  // Values are compared for kNone and kRange rows, so a range error must also carry its limit; for
  // example, 18446744073709551616 gives kMax.
  for (const auto& c : cases) {
    const IntLiteral got = ParseIntLiteral(c.text);
    EXPECT_EQ(got.error, c.error) << '"' << c.text << '"';
    if (got.error != LiteralError::kSyntax) {
      EXPECT_EQ(got.value, c.value) << '"' << c.text << '"';
    }
  }
}

// One decimal row, read the same way as IntCase.
struct FloatCase {
  std::string text;
  double value;
  LiteralError error;
};

// Decimals ignore leading zeros (007 is 7). Underscores may sit between digits of the mantissa or
// exponent, but not beside the point or the e. A hex mantissa needs a p exponent, and inf or
// infinity is accepted in any case. A signed nan is a syntax error.
TEST(FloatLiteral, SyntaxSpecialsUnderscoresAndRange) {
  const FloatCase cases[] = {
      {"0", 0, LiteralError::kNone},
      {"1.5", 1.5, LiteralError::kNone},
      {"-0.5", -0.5, LiteralError::kNone},
      {"+2", 2, LiteralError::kNone},
      {".5", 0.5, LiteralError::kNone},
      {"1.", 1, LiteralError::kNone},
      {"007", 7, LiteralError::kNone},  // no octal for decimals
      {"1e3", 1000, LiteralError::kNone},
      {"1E-2", 0.01, LiteralError::kNone},
      {"2.5e+1", 25, LiteralError::kNone},
      {"1.9999999999", 1.9999999999, LiteralError::kNone},
      {"1_000.5", 1000.5, LiteralError::kNone},
      {"1e1_0", 1e10, LiteralError::kNone},
      // Hexadecimal mantissa with binary exponent.
      {"0x1p4", 16, LiteralError::kNone},
      {"0x1.8p1", 3, LiteralError::kNone},
      {"0X.8P1", 1, LiteralError::kNone},
      {"-0x1p-2", -0.25, LiteralError::kNone},
      {"0x_1p0", 1, LiteralError::kNone},
      {"0x1.fffffffffffffp1023", std::numeric_limits<double>::max(), LiteralError::kNone},
      // Words, in any case.
      {"inf", kInf, LiteralError::kNone},
      {"+Inf", kInf, LiteralError::kNone},
      {"-infinity", -kInf, LiteralError::kNone},
      {"INFINITY", kInf, LiteralError::kNone},
      // Too small to represent is zero or subnormal, not an error.
      {"1e-400", 0, LiteralError::kNone},
      {"-1e-400", -0.0, LiteralError::kNone},
      {"0x1p-1080", 0, LiteralError::kNone},
      {"4.9e-324", std::numeric_limits<double>::denorm_min(), LiteralError::kNone},
      {"1.7976931348623157e308", std::numeric_limits<double>::max(), LiteralError::kNone},
      // Not decimal literals.
      {"", 0, LiteralError::kSyntax},
      {"abc", 0, LiteralError::kSyntax},
      {"+nan", 0, LiteralError::kSyntax},
      {"-NaN", 0, LiteralError::kSyntax},
      {"nanx", 0, LiteralError::kSyntax},
      {"infin", 0, LiteralError::kSyntax},
      {"infinityx", 0, LiteralError::kSyntax},
      {"0x1", 0, LiteralError::kSyntax},  // hex needs a p exponent
      {"0x1.8", 0, LiteralError::kSyntax},
      {"0x", 0, LiteralError::kSyntax},
      {"0x1p", 0, LiteralError::kSyntax},
      {"1p4", 0, LiteralError::kSyntax},
      {"0b1", 0, LiteralError::kSyntax},
      {"1e", 0, LiteralError::kSyntax},
      {"1e+", 0, LiteralError::kSyntax},
      {"1e_5", 0, LiteralError::kSyntax},
      {"e5", 0, LiteralError::kSyntax},
      {".", 0, LiteralError::kSyntax},
      {"1.2.3", 0, LiteralError::kSyntax},
      {"_1", 0, LiteralError::kSyntax},
      {"1_", 0, LiteralError::kSyntax},
      {"1__0", 0, LiteralError::kSyntax},
      {"1_.5", 0, LiteralError::kSyntax},
      {" 1", 0, LiteralError::kSyntax},
      {"1,5", 0, LiteralError::kSyntax},
      // Finite literals beyond the largest double.
      {"1e400", kInf, LiteralError::kRange},
      {"-1e400", -kInf, LiteralError::kRange},
      {"1.7976931348623159e308", kInf, LiteralError::kRange},
      {"0x1p1024", kInf, LiteralError::kRange},
  };
  for (const auto& c : cases) {
    const FloatLiteral got = ParseFloatLiteral(c.text);
    EXPECT_EQ(got.error, c.error) << '"' << c.text << '"';
    // signbit is compared as well, because -0.0 == 0 would hide a lost sign in the -1e-400 row.
    if (got.error == LiteralError::kSyntax) continue;
    EXPECT_EQ(got.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(std::signbit(got.value), std::signbit(c.value)) << '"' << c.text << '"';
  }
  // Bare nan in three cases must be accepted. It is checked apart from the table because NaN never
  // compares equal.
  for (const char* text : {"nan", "NaN", "NAN"}) {
    const FloatLiteral got = ParseFloatLiteral(text);
    EXPECT_EQ(got.error, LiteralError::kNone) << text;
    EXPECT_TRUE(std::isnan(got.value)) << text;
  }
}

// One time row. value is only compared for kNone rows.
struct TimeCase {
  std::string text;
  std::int64_t value;  // nanoseconds since 1970-01-01T00:00:00Z
  LiteralError error;
};

// Dates are midnight UTC. Date-times need T and Z in either case and at most nine fraction digits.
// Unix seconds are plain decimal digits with an optional fraction, without sign, underscores,
// prefixes or exponents.
TEST(TimeLiteral, DatesDateTimesAndUnixSeconds) {
  constexpr std::int64_t kSec = 1'000'000'000;
  constexpr std::int64_t k2010 = 1262304000 * kSec;
  // The int64 maximum in nanoseconds falls at 2262-04-11T23:47:16.854775807Z. One nanosecond more,
  // the next day, or 9223372037 Unix seconds therefore give kRange. Any time before 1970 is kRange
  // too, including negative seconds other than the -0 forms.
  const TimeCase cases[] = {
      // A date is its midnight in UTC.
      {"2010-01-01", k2010, LiteralError::kNone},
      {"1970-01-01", 0, LiteralError::kNone},
      {"2020-01-01", 1577836800 * kSec, LiteralError::kNone},
      {"2000-02-29", 951782400 * kSec, LiteralError::kNone},  // 2000 is a leap year
      {"2024-12-31", 1735603200 * kSec, LiteralError::kNone},
      // Date-times in UTC, with a fraction of up to nine digits; t and z in either case.
      {"2010-01-01T12:00:00Z", k2010 + 12 * 3600 * kSec, LiteralError::kNone},
      {"2010-01-01t23:59:59z", k2010 + 86399 * kSec, LiteralError::kNone},
      {"2010-01-01T00:00:00.5Z", k2010 + kSec / 2, LiteralError::kNone},
      {"2010-01-01T00:00:00.000000001Z", k2010 + 1, LiteralError::kNone},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<std::int64_t>::max(), LiteralError::kNone},
      // Unix seconds, with an optional fraction.
      {"1262304000", k2010, LiteralError::kNone},
      {"0", 0, LiteralError::kNone},
      {"1262304000.25", k2010 + kSec / 4, LiteralError::kNone},
      {"0012", 12 * kSec, LiteralError::kNone},  // decimal, not octal
      // Minus zero is zero, the epoch.
      {"-0", 0, LiteralError::kNone},
      {"-0.000", 0, LiteralError::kNone},
      // The leap second at the end of a day is the next day's first second.
      {"2016-12-31T23:59:60Z", 1483228800 * kSec, LiteralError::kNone},
      {"2016-12-31T23:59:60.5Z", 1483228800 * kSec + kSec / 2, LiteralError::kNone},
      // Not a time.
      {"", 0, LiteralError::kSyntax},
      {"abc", 0, LiteralError::kSyntax},
      {"2010-1-1", 0, LiteralError::kSyntax},
      {"2010-01-01T12:00Z", 0, LiteralError::kSyntax},
      {"2010-01-01T12:00:00", 0, LiteralError::kSyntax},        // no zone
      {"2010-01-01T12:00:00+01:00", 0, LiteralError::kSyntax},  // not UTC
      {"2010-01-01 12:00:00Z", 0, LiteralError::kSyntax},
      {"2010-01-01T12:00:00.Z", 0, LiteralError::kSyntax},
      {"2010-01-01T12:00:00.0000000001Z", 0, LiteralError::kSyntax},  // ten digits
      {"2010-01-01Z", 0, LiteralError::kSyntax},
      {"2010-13-01", 0, LiteralError::kSyntax},
      {"2010-00-10", 0, LiteralError::kSyntax},
      {"2019-02-29", 0, LiteralError::kSyntax},
      {"1900-02-29", 0, LiteralError::kSyntax},  // 1900 is not a leap year
      {"2010-04-31", 0, LiteralError::kSyntax},
      {"2010-01-01T24:00:00Z", 0, LiteralError::kSyntax},
      {"2010-01-01T23:60:00Z", 0, LiteralError::kSyntax},
      {"2010-01-01T23:58:60Z", 0, LiteralError::kSyntax},  // a leap second ends a day
      {"2010-01-01T23:59:61Z", 0, LiteralError::kSyntax},
      {"+1262304000", 0, LiteralError::kSyntax},
      {"1_262_304_000", 0, LiteralError::kSyntax},
      {"0x10", 0, LiteralError::kSyntax},
      {"1e9", 0, LiteralError::kSyntax},
      {"12.", 0, LiteralError::kSyntax},
      {".5", 0, LiteralError::kSyntax},
      {"-", 0, LiteralError::kSyntax},
      {"-abc", 0, LiteralError::kSyntax},
      // Before 1970, or past what 64 bits of nanoseconds hold.
      {"1969-12-31", 0, LiteralError::kRange},
      {"0000-01-01", 0, LiteralError::kRange},
      {"-1", 0, LiteralError::kRange},
      {"-0.000000001", 0, LiteralError::kRange},
      {"2262-04-11T23:47:16.854775808Z", 0, LiteralError::kRange},
      {"2262-04-12", 0, LiteralError::kRange},
      {"9999-12-31T23:59:59Z", 0, LiteralError::kRange},
      {"9223372037", 0, LiteralError::kRange},
      {"99999999999999999999999", 0, LiteralError::kRange},
  };
  for (const auto& c : cases) {
    const TimeLiteral t = ParseTimeLiteral(c.text);
    EXPECT_EQ(t.error, c.error) << c.text;
    // Unlike the integer rows, range errors here carry no expected value; only kNone rows compare
    // t.value.
    if (c.error == LiteralError::kNone) {
      EXPECT_EQ(t.value, c.value) << c.text;
    }
  }
}

TEST(QuoteText, EscapesLikeGoQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      // Other ASCII controls as \x.
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Printable UTF-8 stays, including a validly encoded U+FFFD.
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Bytes that are not valid UTF-8, one \x per byte.
      {"a\xff", R"("a\xff")"},
      {"\xc3", R"("\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},                  // truncated
      // Valid runes that are not printable.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteText(in), want);
}

// Output switches to an exponent with at least two digits from 1e6 upward and below 1e-4. For
// example, 123456 stays plain but 1e6 gives 1e+06, and 0.0001 stays plain but 1e-5 gives 1e-05.
// Infinities carry an explicit sign.
TEST(FormatFloat, ShortestWithExponentOutsideUsualRange) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {3, "3"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {1.5e300, "1.5e+300"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatFloat(in), want) << in;
  // NaN prints as NaN, with no sign.
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
}

// Converts seconds to int64 nanoseconds, truncating toward zero: 1.9999999999 gives 1999999999 and
// -5e-10 gives 0. It saturates at the int64 limits, so 1e10 seconds, past about 9.22e9, gives
// kMax.
TEST(SecondsToDuration, TruncatesAndSaturates) {
  const std::pair<double, std::int64_t> cases[] = {
      {0, 0},
      {1.5, 1500000000},
      {1.9999999999, 1999999999},  // truncation, not rounding
      {-0.5, -500000000},
      {5e-10, 0},
      {-5e-10, 0},
      {9.2e9, 9200000000000000000},
      {1e10, kMax},
      {-1e10, kMin},
      {std::numeric_limits<double>::max(), kMax},
      {kInf, kMax},
      {-kInf, kMin},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SecondsToDuration(in), want) << in;
  // NaN converts to 0 rather than to either limit.
  EXPECT_EQ(SecondsToDuration(std::nan("")), 0);
}

}  // namespace
}  // namespace cli
