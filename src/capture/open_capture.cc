// Telling the capture formats apart by their first bytes and opening the reader for one.
#include <cstdint>
#include <vector>

#include "capture/gzip_stream.h"
#include "capture/record_reader.h"
#include "capture/signatures.h"

namespace capture {

namespace {

constexpr std::size_t kMagicBytes = 4;

// Reads the first bytes of `in`, up to kMagicBytes: fewer when it ends first. -1 when the read
// fails (in.error() tells why).
std::ptrdiff_t ReadMagic(ByteStream& in, std::vector<std::uint8_t>& magic) {
  magic.resize(kMagicBytes);
  const std::ptrdiff_t got = ReadFull(in, magic.data(), magic.size());
  magic.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return got;
}

}  // namespace

std::unique_ptr<RecordReader> OpenCapture(std::unique_ptr<ByteStream> in, std::string& error) {
  std::vector<std::uint8_t> magic;
  const std::ptrdiff_t got = ReadMagic(*in, magic);
  if (got < 0) {
    error = "failed to read magic bytes: " + in->error();
    return nullptr;
  }
  if (magic.size() < kMagicBytes) {
    error = std::string("failed to read magic bytes: ") + (got == 0 ? "EOF" : "unexpected EOF");
    return nullptr;
  }
  const bool gzip = StartsWithGzip(magic);
  // The reader sees the input from its first byte: the magic goes back in front.
  std::unique_ptr<ByteStream> stream = std::make_unique<PrefixedStream>(magic, std::move(in));
  if (gzip) {
    // Either format may be compressed; which one is known only once its first bytes are
    // inflated, so a gzip stream that fails before then is reported as classic pcap.
    auto gz = std::make_unique<GzipStream>(std::move(stream));
    std::string cause;
    if (!gz->Open(cause) || ReadMagic(*gz, magic) < 0) {
      error = "failed to open pcap: " + (cause.empty() ? gz->error() : cause);
      return nullptr;
    }
    stream = std::make_unique<PrefixedStream>(magic, std::move(gz));
  }
  const bool pcapng = StartsWithPcapng(magic);
  std::string cause;
  std::unique_ptr<RecordReader> reader =
      pcapng ? OpenPcapng(std::move(stream), cause) : OpenPcap(std::move(stream), cause);
  if (!reader) error = (pcapng ? "failed to open pcapng: " : "failed to open pcap: ") + cause;
  return reader;
}

}  // namespace capture
