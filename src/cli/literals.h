// Number literals and quoted text of the command line.
//
// Option values are read in the literal syntax users know from Go-style tools, and values are
// echoed back in a quoted form that shows every byte unambiguously.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "capture/instant.h"

namespace cli {

// Why a literal was refused: not a literal at all, or a literal whose value does not fit.
enum class LiteralError { kNone, kSyntax, kRange };

struct IntLiteral {
  std::int64_t value = 0;
  LiteralError error = LiteralError::kNone;
};

struct FloatLiteral {
  double value = 0;
  LiteralError error = LiteralError::kNone;
};

// Signed 64-bit integer literal: optional sign, then decimal digits, "0x"/"0X" and hex digits,
// "0o"/"0O" or a bare leading "0" and octal digits, or "0b"/"0B" and binary digits. Single
// underscores may separate digits (also right after a base prefix).
IntLiteral ParseIntLiteral(std::string_view text);

// 64-bit floating-point literal: optional sign, decimal digits with optional fraction and
// exponent, or a hexadecimal mantissa with a mandatory "p" exponent; or inf/infinity (optionally
// signed) or nan (unsigned), in any case. Underscores may separate digits. A finite literal beyond
// the largest double is a range error; a value too small to represent becomes zero or subnormal.
FloatLiteral ParseFloatLiteral(std::string_view text);

struct TimeLiteral {
  capture::Instant value = 0;
  LiteralError error = LiteralError::kNone;
};

// An instant in UTC: an RFC 3339 date ("2010-01-01", its midnight), an RFC 3339 date-time in
// UTC ("2010-01-01T12:00:00Z", "t" and "z" also in lower case, with a fraction of up to nine
// digits; the leap second 23:59:60 is the next day's midnight), or Unix seconds ("1262304000",
// "1262304000.5"; "-0" is 0). A text that is none of these, or a date that does not exist, is a
// syntax error; an instant before 1970-01-01 (negative seconds too) or after the last
// nanosecond count of 64 bits (in 2262) is a range error.
TimeLiteral ParseTimeLiteral(std::string_view text);

// The text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \", \xNN for bytes
// that are not valid UTF-8 and for other ASCII controls, \uXXXX or \UXXXXXXXX for runes that are
// not printable. Printable UTF-8 is kept as it is.
std::string QuoteText(std::string_view text);

// Shortest text that reads back as `value`, with an exponent for very large or small magnitudes
// ("3", "0.25", "1e+06", "1e-05", "+Inf", "NaN").
std::string FormatFloat(double value);

// Seconds to a nanosecond count: value times 1e9, truncated toward zero, saturated at the ends of
// the signed 64-bit range (NaN gives 0).
capture::Duration SecondsToDuration(double seconds);

}  // namespace cli
