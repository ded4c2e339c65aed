// IP protocol numbers (the IPv4 protocol field, the IPv6 next header) that the decoder walks
// through or stops at. A five-tuple's protocol is one of the two transports.
#pragma once

#include <cstdint>

namespace capture {

inline constexpr std::uint8_t kProtoHopByHop = 0;
inline constexpr std::uint8_t kProtoIPv4 = 4;
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;
inline constexpr std::uint8_t kProtoIPv6 = 41;
inline constexpr std::uint8_t kProtoRouting = 43;
inline constexpr std::uint8_t kProtoFragment = 44;
inline constexpr std::uint8_t kProtoGRE = 47;
inline constexpr std::uint8_t kProtoAH = 51;
inline constexpr std::uint8_t kProtoDestOpts = 60;

}  // namespace capture
