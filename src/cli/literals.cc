#include "cli/literals.h"

#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "commons/text.h"

namespace cli {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDecDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores are accepted only as digit separators: each one must sit between two digits, or
// between a base prefix and a digit. The digit loops skip them freely; this one pass judges them.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or base prefix, '_' underscore, '!' anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDecDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct UintLiteral {
  std::uint64_t value = 0;
  LiteralError error = LiteralError::kNone;
};

// Unsigned magnitude with the base taken from the prefix. Overflow is reported as soon as it
// happens, before the rest of the text is looked at; the underscore placement is judged last.
UintLiteral ParseUnsigned(std::string_view s) {
  if (s.empty()) return {0, LiteralError::kSyntax};
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;  // smallest n with n * base > kMax
  bool underscores = false;
  std::uint64_t n = 0;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDecDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return {0, LiteralError::kSyntax};
    }
    if (d >= base) return {0, LiteralError::kSyntax};
    if (n >= cutoff) return {kMax, LiteralError::kRange};
    n *= base;
    const std::uint64_t n1 = n + d;
    if (n1 < n) return {kMax, LiteralError::kRange};
    n = n1;
  }
  if (underscores && !UnderscoresOk(whole)) return {0, LiteralError::kSyntax};
  return {n, LiteralError::kNone};
}

// Case-insensitive length of the common prefix of `s` and the lower-case word `word`.
std::size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  std::size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// inf / infinity with an optional sign, nan without one; the word must be the whole text.
bool ParseSpecialFloat(std::string_view s, double* out) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    rest.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    if (s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  const std::size_t n = CommonPrefixIgnoreCase(rest, "infinity");
  if ((n == 3 || n == 8) && n == rest.size()) {
    *out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Checks the whole text against the floating-point literal grammar and, when it fits, returns
// the same literal without underscores (a form strtod reads identically).
bool CheckFloatSyntax(std::string_view s, std::string* plain) {
  std::size_t i = 0;
  bool underscores = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool saw_dot = false;
  bool saw_digits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
    } else if (IsDecDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
    } else {
      break;
    }
  }
  if (!saw_digits) return false;
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !IsDecDigit(s[i])) return false;
    for (; i < s.size() && (IsDecDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') underscores = true;
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoresOk(s)) return false;
  plain->clear();
  for (const char c : s) {
    if (c != '_') plain->push_back(c);
  }
  return true;
}

bool IsPrintableRune(std::int32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;  // separators other than space, controls, format, surrogates, private, unassigned
  }
}

// Exactly `n` decimal digits at `pos`, which moves past them.
bool ReadDigits(std::string_view s, std::size_t& pos, std::size_t n, std::uint32_t* out) {
  if (s.size() - pos < n) return false;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i, ++pos) {
    if (!IsDecDigit(s[pos])) return false;
    v = v * 10 + static_cast<std::uint32_t>(s[pos] - '0');
  }
  *out = v;
  return true;
}

// An optional fraction of a second at `pos`: "." and one to nine digits, as nanoseconds.
bool ReadFraction(std::string_view s, std::size_t& pos, std::int64_t* nanos) {
  *nanos = 0;
  if (pos == s.size() || s[pos] != '.') return true;
  ++pos;
  std::size_t digits = 0;
  std::int64_t scale = 100'000'000;
  for (; pos < s.size() && IsDecDigit(s[pos]); ++pos, ++digits, scale /= 10) {
    if (digits == 9) return false;
    *nanos += (s[pos] - '0') * scale;
  }
  return digits > 0;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, std::uint32_t m, std::uint32_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::uint32_t DaysInMonth(std::uint32_t y, std::uint32_t m) {
  static constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Seconds since the epoch and nanoseconds as an instant, or a range error past the year 2262.
TimeLiteral ToInstant(std::uint64_t seconds, std::int64_t nanos) {
  constexpr std::uint64_t kMaxSeconds = static_cast<std::uint64_t>(capture::kMaxInstant / capture::kSecond);
  std::int64_t v = 0;
  if (seconds > kMaxSeconds || __builtin_mul_overflow(static_cast<std::int64_t>(seconds), capture::kSecond, &v) ||
      __builtin_add_overflow(v, nanos, &v)) {
    return {0, LiteralError::kRange};
  }
  return {v, LiteralError::kNone};
}

// Unix seconds: decimal digits and an optional fraction.
TimeLiteral ParseUnixSeconds(std::string_view s) {
  std::size_t pos = 0;
  std::uint64_t seconds = 0;
  bool overflow = false;
  for (; pos < s.size() && IsDecDigit(s[pos]); ++pos) {
    overflow = overflow || __builtin_mul_overflow(seconds, 10u, &seconds) ||
               __builtin_add_overflow(seconds, static_cast<std::uint64_t>(s[pos] - '0'), &seconds);
  }
  std::int64_t nanos = 0;
  if (pos == 0 || !ReadFraction(s, pos, &nanos) || pos != s.size()) return {0, LiteralError::kSyntax};
  if (overflow) return {0, LiteralError::kRange};
  return ToInstant(seconds, nanos);
}

// "YYYY-MM-DD", or that, "T", "HH:MM:SS", an optional fraction and "Z" (RFC 3339 in UTC; the
// letters in either case).
TimeLiteral ParseRfc3339(std::string_view s) {
  std::size_t pos = 0;
  std::uint32_t y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  std::int64_t nanos = 0;
  const auto sep = [&](char c) { return pos < s.size() && Lower(s[pos++]) == c; };
  if (!ReadDigits(s, pos, 4, &y) || !sep('-') || !ReadDigits(s, pos, 2, &mo) || !sep('-') ||
      !ReadDigits(s, pos, 2, &d)) {
    return {0, LiteralError::kSyntax};
  }
  if (pos < s.size()) {
    if (!sep('t') || !ReadDigits(s, pos, 2, &h) || !sep(':') || !ReadDigits(s, pos, 2, &mi) || !sep(':') ||
        !ReadDigits(s, pos, 2, &sec) || !ReadFraction(s, pos, &nanos) || !sep('z') || pos != s.size()) {
      return {0, LiteralError::kSyntax};
    }
  }
  // RFC 3339 allows the second 60, which a leap second adds to the last minute of a UTC day
  // (23:59:60Z); the instants here have no leap seconds, so it reads as the second after
  // 23:59:59, the next day's 00:00:00, as most readers of these times take it. Which days had
  // one is not checked.
  const bool leap_second = h == 23 && mi == 59 && sec == 60;
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || (sec > 59 && !leap_second)) {
    return {0, LiteralError::kSyntax};
  }
  if (y < 1970) return {0, LiteralError::kRange};
  const std::int64_t days = DaysFromCivil(y, mo, d);
  return ToInstant(static_cast<std::uint64_t>(days * 86400 + h * 3600 + mi * 60 + sec), nanos);
}

}  // namespace

TimeLiteral ParseTimeLiteral(std::string_view text) {
  // A date starts with its four-digit year and a dash; anything else is read as seconds.
  if (text.size() > 4 && text[4] == '-') return ParseRfc3339(text);
  // Before 1970 is out of range, also when written as negative seconds; minus zero is zero.
  if (!text.empty() && text[0] == '-') {
    const TimeLiteral rest = ParseUnixSeconds(text.substr(1));
    if (rest.error == LiteralError::kNone && rest.value == 0) return rest;
    return {0, rest.error == LiteralError::kSyntax ? LiteralError::kSyntax : LiteralError::kRange};
  }
  return ParseUnixSeconds(text);
}

IntLiteral ParseIntLiteral(std::string_view text) {
  if (text.empty()) return {0, LiteralError::kSyntax};
  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  const UintLiteral u = ParseUnsigned(digits);
  if (u.error == LiteralError::kSyntax) return {0, LiteralError::kSyntax};
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && u.value >= kLimit) return {std::numeric_limits<std::int64_t>::max(), LiteralError::kRange};
  if (negative && u.value > kLimit) return {std::numeric_limits<std::int64_t>::min(), LiteralError::kRange};
  // An overflowing magnitude always fails one of the two tests above.
  const std::int64_t v = negative ? static_cast<std::int64_t>(0 - u.value) : static_cast<std::int64_t>(u.value);
  return {v, LiteralError::kNone};
}

FloatLiteral ParseFloatLiteral(std::string_view text) {
  double special;
  if (ParseSpecialFloat(text, &special)) return {special, LiteralError::kNone};
  std::string plain;
  if (!CheckFloatSyntax(text, &plain)) return {0, LiteralError::kSyntax};
  // strtod rounds correctly (also hexadecimal mantissas) in the "C" locale this program keeps.
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(plain.c_str(), &end);
  if (end != plain.c_str() + plain.size()) return {0, LiteralError::kSyntax};
  // ERANGE also flags underflow; only a finite literal that became infinite is out of range.
  if (std::isinf(v)) return {v, LiteralError::kRange};
  return {v, LiteralError::kNone};
}

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    std::int32_t r = 0;
    const std::size_t width = commons::DecodeUtf8(text, 0, &r);
    if (width == 0) {
      out += "\\x";
      commons::AppendHex(out, static_cast<std::uint8_t>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    const std::string_view raw = text.substr(0, width);
    text.remove_prefix(width);
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintableRune(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          commons::AppendHex(out, static_cast<std::uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          commons::AppendHex(out, static_cast<std::uint32_t>(r), 4);
        } else {
          out += "\\U";
          commons::AppendHex(out, static_cast<std::uint32_t>(r), 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto sci = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string scientific(buf, sci.ptr);
  // Shortest digits, written with an exponent only outside 1e-4 <= |value| < 1e6.
  const int exponent = std::atoi(scientific.c_str() + scientific.find('e') + 1);
  if (value != 0 && (exponent < -4 || exponent >= 6)) return scientific;
  const auto fixed = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

capture::Duration SecondsToDuration(double seconds) {
  const double ns = seconds * 1e9;
  if (std::isnan(ns)) return 0;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (ns >= kTwo63) return std::numeric_limits<capture::Duration>::max();
  if (ns <= -kTwo63) return std::numeric_limits<capture::Duration>::min();
  return static_cast<capture::Duration>(ns);  // truncates toward zero
}

}  // namespace cli
