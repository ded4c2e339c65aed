/*
 * Decodes the salt once, at static initialisation, from its hexadecimal text into QuicSalt.
 */
#include "commons/constants.h"

#include <cstddef>
#include <string_view>

namespace commons {

namespace {

constexpr std::string_view kQuicSaltHex = "38762cf7f55934b34d179ae6a4c80cadccbb7f0a";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::array<std::uint8_t, 20> DecodeSalt() {
  std::array<std::uint8_t, 20> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Byte i comes from characters 2i (high digit) and 2i+1 (low digit), so the 40-character text
    // fills exactly 20 bytes.
    out[i] = static_cast<std::uint8_t>(HexDigit(kQuicSaltHex[2 * i]) * 16 + HexDigit(kQuicSaltHex[2 * i + 1]));
  }
  return out;
}

}  // namespace

const std::array<std::uint8_t, 20> QuicSalt = DecodeSalt();

}  // namespace commons
