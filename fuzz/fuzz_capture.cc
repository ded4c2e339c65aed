// Any bytes as a capture: the readers (classic, gzip, pcapng) chosen by the first four bytes
// as the product chooses them, every delivered packet decoded and turned into a five-tuple.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture/record_reader.h"
#include "commons/five_tuple.h"
#include "memory_stream.h"

namespace {

struct Seen {
  std::vector<std::uint8_t> bytes;  // every delivered packet's time, length and data
  std::uint64_t records = 0;
  std::string failure;
  capture::CutShort cut_short = capture::CutShort::kNo;
};

void Put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads every packet of `reader`, decoding each and turning it into a five-tuple.
Seen ReadAll(capture::RecordReader& reader) {
  Seen seen;
  capture::Packet p;
  std::size_t n = 0;
  while (reader.Next(p) && n++ < 100000) {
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
    Put64(seen.bytes, static_cast<std::uint64_t>(p.Timestamp()));
    Put64(seen.bytes, static_cast<std::uint64_t>(p.CaptureLength()));
    seen.bytes.insert(seen.bytes.end(), p.Data().begin(), p.Data().end());
  }
  seen.records = reader.records_read();
  seen.failure = reader.failure();
  seen.cut_short = reader.cut_short();
  return seen;
}

// How much igzip gives out before it finds damaged deflate data depends on the sizes it is
// handed, so what comes before such a failure may differ between two ways of reading.
bool DamagedData(const std::string& failure) { return failure.find("flate: ") != std::string::npos; }

// The input as a disk file is read: a gzip capture is then inflated ahead.
std::unique_ptr<capture::RecordReader> OpenAsFile(const std::uint8_t* data, std::size_t size, std::string& error) {
  return capture::OpenCapture(std::make_unique<fuzzing::MemoryStream>(data, size, SIZE_MAX, true), error);
}

}  // namespace

// The input reaches the readers at most 7 bytes at a time, so records and blocks arrive in
// pieces as they may from a pipe. A gzip capture is also read as from a file, inflated ahead
// on another thread, which checks the members elsewhere: both must give the same packets and
// end the same way (up to where damaged deflate data is found).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::string error;
  auto reader = capture::OpenCapture(std::make_unique<fuzzing::MemoryStream>(data, size, 7), error);
  if (!reader) {
    if (error.empty()) __builtin_trap();  // a refusal always says why
    if (data[0] == 0x1f && data[1] == 0x8b) {
      std::string file_error;
      const bool opened = OpenAsFile(data, size, file_error) != nullptr;
      if (!DamagedData(error) && !DamagedData(file_error) && (opened || file_error != error)) __builtin_trap();
    }
    return 0;
  }
  const Seen piped = ReadAll(*reader);
  if (data[0] == 0x1f && data[1] == 0x8b) {
    std::string file_error;
    auto file = OpenAsFile(data, size, file_error);
    if (!file) {
      if (!DamagedData(file_error)) __builtin_trap();
      return 0;
    }
    const Seen read_ahead = ReadAll(*file);
    // Before damaged deflate data, one packet stream need only begin the other.
    const bool damaged_data = DamagedData(piped.failure) || DamagedData(read_ahead.failure);
    const std::size_t common = std::min(piped.bytes.size(), read_ahead.bytes.size());
    if (damaged_data ? !std::equal(piped.bytes.begin(), piped.bytes.begin() + common, read_ahead.bytes.begin())
                     : read_ahead.bytes != piped.bytes || read_ahead.records != piped.records ||
                           read_ahead.failure != piped.failure || read_ahead.cut_short != piped.cut_short)
      __builtin_trap();
  }
  return 0;
}
