#include "capture/packet.h"

namespace capture {

void DecodeLayers(std::uint32_t, std::span<const std::uint8_t>, Layers&) {}

}  // namespace capture
