// The first bytes that mark a capture: all that is looked at is what is there.
#include "capture/signatures.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each case gives only the leading bytes of a file. A signature that is shorter than its full
// length does not count, so a three-byte pcapng mark or a lone 0x1F is refused. gzip needs just
// its two bytes.
TEST(CaptureSignature, TellsCapturesFromOtherFiles) {
  struct Case {
    const char* intent;
    std::vector<std::uint8_t> head;
    bool capture;
  } cases[] = {
      {"classic pcap written little-endian", {0xD4, 0xC3, 0xB2, 0xA1}, true},
      {"classic pcap written big-endian", {0xA1, 0xB2, 0xC3, 0xD4}, true},
      {"nanosecond pcap, little-endian", {0x4D, 0x3C, 0xB2, 0xA1}, true},
      {"nanosecond pcap, big-endian", {0xA1, 0xB2, 0x3C, 0x4D}, true},
      {"pcapng", {0x0A, 0x0D, 0x0D, 0x0A}, true},
      {"gzip: two bytes are enough", {0x1F, 0x8B}, true},
      {"pcapng cut to three bytes", {0x0A, 0x0D, 0x0D}, false},
      {"pcap magic cut to three bytes", {0xD4, 0xC3, 0xB2}, false},
      {"one byte of the gzip signature", {0x1F}, false},
      {"empty file", {}, false},
      {"pcapng's byte-order magic alone", {0x4D, 0x3C, 0x2B, 0x1A}, false},
      {"a CSV header", {'F', 'l', 'o', 'w'}, false},
  };
  // The pcapng byte-order magic on its own is refused: only the section block type at the very
  // start marks pcapng, and a text header marks nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_EQ(capture::StartsWithCapture(c.head), c.capture);
  }
}

}  // namespace
