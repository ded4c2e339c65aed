// Telling the capture formats apart by their first bytes and opening the reader for one.
#include <cstdint>
#include <vector>

#include "capture/gzip_stream.h"
#include "capture/record_reader.h"
#include "capture/signatures.h"

namespace capture {

std::unique_ptr<RecordReader> OpenCapture(std::unique_ptr<ByteStream> in, std::string& error) {
  std::vector<std::uint8_t> magic(4);
  const std::ptrdiff_t got = ReadFull(*in, magic.data(), magic.size());
  if (got < 0) {
    error = "failed to read magic bytes: " + in->error();
    return nullptr;
  }
  if (got < 4) {
    error = std::string("failed to read magic bytes: ") + (got == 0 ? "EOF" : "unexpected EOF");
    return nullptr;
  }
  const bool pcapng = StartsWithPcapng(magic);
  // gzip only wraps classic files here; a compressed pcapng file is refused by the classic
  // reader for its magic once decompressed.
  const bool gzip = !pcapng && StartsWithGzip(magic);
  // The reader sees the input from its first byte: the magic goes back in front.
  std::unique_ptr<ByteStream> stream = std::make_unique<PrefixedStream>(std::move(magic), std::move(in));
  std::string cause;
  std::unique_ptr<RecordReader> reader;
  if (pcapng) {
    reader = OpenPcapng(std::move(stream), cause);
  } else {
    if (gzip) {
      auto gz = std::make_unique<GzipStream>(std::move(stream));
      if (gz->Open(cause)) stream = std::move(gz);
      else stream.reset();
    }
    if (stream) reader = OpenPcap(std::move(stream), cause);
  }
  if (!reader) error = (pcapng ? "failed to open pcapng: " : "failed to open pcap: ") + cause;
  return reader;
}

}  // namespace capture
