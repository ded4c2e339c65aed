// The first bytes by which each capture format is known.
#pragma once

#include <cstdint>

namespace capture {

// pcapng: a file starts with a section header block, whose type reads the same in either
// byte order (0A 0D 0D 0A).
inline constexpr std::uint32_t kPcapngSectionHeader = 0x0A0D0D0A;
// Classic pcap: the magic as read in the file's own byte order; read in the other order it
// comes out byte-swapped. One magic per timestamp unit.
inline constexpr std::uint32_t kPcapMagicMicros = 0xA1B2C3D4;
inline constexpr std::uint32_t kPcapMagicNanos = 0xA1B23C4D;
// gzip wraps classic files; its signature is the first two bytes.
inline constexpr std::uint8_t kGzipSignature[2] = {0x1F, 0x8B};

}  // namespace capture
