// Any bytes as a capture: the readers (classic, gzip, pcapng) chosen by the first four bytes
// as the product chooses them, every delivered packet decoded and turned into a five-tuple.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "capture/record_reader.h"
#include "commons/packetOps.h"

namespace {

// The input as a stream that hands out at most 7 bytes per read, so records and blocks
// arrive in pieces as they may from a pipe.
class MemoryStream : public capture::ByteStream {
 public:
  MemoryStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::ptrdiff_t Read(std::uint8_t* dst, std::size_t n) override {
    std::size_t k = std::min({n, size_ - pos_, std::size_t(7)});
    std::memcpy(dst, data_ + pos_, k);
    pos_ += k;
    return static_cast<std::ptrdiff_t>(k);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::string error;
  auto reader = capture::OpenCapture(std::make_unique<MemoryStream>(data, size), error);
  if (!reader) {
    if (error.empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  capture::Packet p;
  std::size_t n = 0;
  while (reader->Next(p) && n++ < 100000) {
    auto [t, ok] = commons::GetFiveTupleFromPacket(p);
    if (ok) {
      std::string s = t.String();
      if (s.empty()) __builtin_trap();
    }
    // Each link type the decoder knows, over the same bytes.
    for (std::uint32_t link : {0u, 9u, 101u, 104u, 113u, 276u}) {
      capture::Layers l;
      capture::DecodeLayers(link, p.Data(), l);
    }
  }
  return 0;
}
