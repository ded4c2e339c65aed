// Any bytes as a capture: the readers (classic, gzip, pcapng) chosen by the first four bytes
// as the product chooses them, every delivered packet decoded and turned into a five-tuple.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "capture/record_reader.h"
#include "commons/packetOps.h"
#include "memory_stream.h"

// The input reaches the readers at most 7 bytes at a time, so records and blocks arrive in
// pieces as they may from a pipe.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::string error;
  auto reader = capture::OpenCapture(std::make_unique<fuzzing::MemoryStream>(data, size, 7), error);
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
