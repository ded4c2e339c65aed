// Unsigned integers read from raw bytes in a given byte order; the caller has checked that
// the bytes are there.
#pragma once

#include <cstdint>

namespace capture {

// Network protocols are big-endian; a capture file's header chooses the order of its own
// fields.
enum class ByteOrder : std::uint8_t { kBig, kLittle };

inline std::uint16_t LoadBe16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t LoadBe24(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
}
inline std::uint32_t LoadBe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline std::uint64_t LoadBe64(const std::uint8_t* p) { return std::uint64_t(LoadBe32(p)) << 32 | LoadBe32(p + 4); }
inline std::uint16_t LoadLe16(const std::uint8_t* p) { return std::uint16_t(p[1] << 8 | p[0]); }
inline std::uint32_t LoadLe24(const std::uint8_t* p) {
  return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}
inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}
inline std::uint64_t LoadLe64(const std::uint8_t* p) { return std::uint64_t(LoadLe32(p + 4)) << 32 | LoadLe32(p); }

inline std::uint16_t Load16(const std::uint8_t* p, ByteOrder o) {
  return o == ByteOrder::kBig ? LoadBe16(p) : LoadLe16(p);
}
inline std::uint32_t Load24(const std::uint8_t* p, ByteOrder o) {
  return o == ByteOrder::kBig ? LoadBe24(p) : LoadLe24(p);
}
inline std::uint32_t Load32(const std::uint8_t* p, ByteOrder o) {
  return o == ByteOrder::kBig ? LoadBe32(p) : LoadLe32(p);
}
inline std::uint64_t Load64(const std::uint8_t* p, ByteOrder o) {
  return o == ByteOrder::kBig ? LoadBe64(p) : LoadLe64(p);
}

}  // namespace capture
