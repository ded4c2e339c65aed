// The first bytes of the capture formats: the capture opener chooses its reader by them, and
// the start-up check refuses to overwrite a file that begins with them.
#pragma once

#include <cstdint>
#include <span>

#include "capture/byte_order.h"

namespace capture {

// Classic pcap's magic number as its writer stored it, in the writer's byte order; the
// reader tells the byte order (and the time resolution) from the way it reads back.
inline constexpr std::uint32_t kPcapMagicMicro = 0xA1B2C3D4;
inline constexpr std::uint32_t kPcapMagicNano = 0xA1B23C4D;
inline constexpr std::uint32_t kPcapMagicMicroSwapped = 0xD4C3B2A1;
inline constexpr std::uint32_t kPcapMagicNanoSwapped = 0x4D3CB2A1;

// A pcapng file starts with a section header block, whose type (0A 0D 0D 0A) reads the same in
// either byte order; so does every later section's.
inline constexpr std::uint32_t kPcapngSectionHeader = 0x0A0D0D0A;
// gzip wraps either format; its signature is the first two bytes.
inline constexpr std::uint8_t kGzipSignature[2] = {0x1F, 0x8B};

inline bool StartsWithPcapng(std::span<const std::uint8_t> head) {
  return head.size() >= 4 && LoadBe32(head.data()) == kPcapngSectionHeader;
}
inline bool StartsWithGzip(std::span<const std::uint8_t> head) {
  return head.size() >= 2 && head[0] == kGzipSignature[0] && head[1] == kGzipSignature[1];
}
inline bool StartsWithPcap(std::span<const std::uint8_t> head) {
  if (head.size() < 4) return false;
  const std::uint32_t m = LoadLe32(head.data());
  return m == kPcapMagicMicro || m == kPcapMagicNano || m == kPcapMagicMicroSwapped || m == kPcapMagicNanoSwapped;
}
// True when `head`, the first bytes of a file, begin like a capture this program reads.
inline bool StartsWithCapture(std::span<const std::uint8_t> head) {
  return StartsWithPcap(head) || StartsWithPcapng(head) || StartsWithGzip(head);
}

}  // namespace capture
