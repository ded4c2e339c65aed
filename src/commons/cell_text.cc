#include "commons/cell_text.h"

#include <bit>
#include <charconv>
#include <cstdint>

#include "commons/small_text.h"
#include "commons/text.h"

namespace commons {

std::string_view csvSafe(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return kNoName;
  }
  return IsValidUtf8(s) ? s : kNoName;
}

// ---- CSV time text ----

namespace {

// Six-digit zero-padded decimal.
inline char* Put6(char* out, std::uint32_t v) {
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out + 6;
}

}  // namespace

namespace {

// The magnitude of the CSV time of `t` in microseconds, and whether it is negative.
std::uint64_t CsvTimeMagnitude(Instant t, bool& negative) {
  // The float steps are part of the format: a nanosecond time lands on the nearest
  // microsecond of the float quotient, as the tools reading these files expect.
  const double y = static_cast<double>(t) / 1e9;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(y);
  negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  // |y| = mant * 2^exp exactly; y is always finite here (|t| < 2^63 ns).
  int exp;
  if (biased == 0) {
    exp = -1074;
  } else {
    mant |= std::uint64_t{1} << 52;
    exp = biased - 1075;
  }
  // Microseconds: |y| * 1e6 rounded to nearest, ties to even, computed exactly.
  if (mant == 0) return 0;
  if (exp >= 0) {
    // |y| < 2^34 (9.3e9 s), so this is an integer below 2^34 and the product fits.
    return (mant << exp) * 1000000u;
  }
  const unsigned k = static_cast<unsigned>(-exp);
  const unsigned __int128 prod = static_cast<unsigned __int128>(mant) * 1000000u;  // < 2^73
  if (k >= 120) return 0;  // below 2^-47 microseconds: far under one half
  const unsigned __int128 one = 1;
  const unsigned __int128 q = prod >> k;
  const unsigned __int128 rem = prod & ((one << k) - 1);
  const unsigned __int128 half = one << (k - 1);
  std::uint64_t micros = static_cast<std::uint64_t>(q);
  if (rem > half || (rem == half && (micros & 1))) ++micros;
  return micros;
}

char* PutMicros(char* out, std::uint64_t micros) {
  auto r = std::to_chars(out, out + 20, micros / 1000000u);
  out = r.ptr;
  *out++ = '.';
  return Put6(out, static_cast<std::uint32_t>(micros % 1000000u));
}

}  // namespace

char* FormatCsvTime(char* out, Instant t) {
  bool negative;
  const std::uint64_t micros = CsvTimeMagnitude(t, negative);
  if (negative) *out++ = '-';
  return PutMicros(out, micros);
}

std::int64_t CsvTimeMicros(Instant t) {
  bool negative;
  const auto micros = static_cast<std::int64_t>(CsvTimeMagnitude(t, negative));
  return negative ? -micros : micros;
}

char* FormatMicrosAsSeconds(char* out, std::int64_t micros) {
  if (micros < 0) *out++ = '-';
  return PutMicros(out, micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros));
}

// ---- quoting ----

namespace {

// Unicode white space as a first character, by its UTF-8 bytes. Each listed encoding is the
// only valid one of its code point, so matching bytes also proves valid UTF-8.
bool StartsWithUnicodeSpace(std::string_view f) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(f[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  if (c < 0x80) return false;
  if (c == 0xC2 && f.size() >= 2) return b(1) == 0x85 || b(1) == 0xA0;  // U+0085, U+00A0
  if (f.size() < 3) return false;
  if (c == 0xE1) return b(1) == 0x9A && b(2) == 0x80;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned char d = b(2);
    return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(1) == 0x81) return b(2) == 0x9F;  // U+205F
  if (c == 0xE3) return b(1) == 0x80 && b(2) == 0x80;  // U+3000
  return false;
}

}  // namespace

bool CsvFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  // A lone "\." ends data in some database import formats, so it is never written bare.
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return StartsWithUnicodeSpace(field);
}

}  // namespace commons
