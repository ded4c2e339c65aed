// A packet that holds a copy of its frame's bytes, for tests that make packets from frames
// (the program's packets borrow their bytes from the batch they came in).
#pragma once

#include <cstdint>

#include "capture/packet.h"
#include "support/hex.h"

namespace testsupport {

struct HeldPacket {
  HeldPacket(const Bytes& frame, capture::Instant ts, std::uint32_t link_type = capture::kLinkEthernet)
      : bytes(frame), packet(bytes.data(), static_cast<std::uint32_t>(bytes.size()), ts, link_type) {}
  // Moving keeps the bytes where they are, so the packet and its decoded layers stay valid; a
  // copy would point into the bytes of the original.
  HeldPacket(HeldPacket&&) = default;
  HeldPacket& operator=(HeldPacket&&) = default;
  HeldPacket(const HeldPacket&) = delete;
  HeldPacket& operator=(const HeldPacket&) = delete;

  Bytes bytes;  // before `packet`, which points into it
  capture::Packet packet;
};

}  // namespace testsupport
