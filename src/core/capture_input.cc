#include "core/capture_input.h"

#include <cstdint>
#include <vector>

#include "capture/byte_stream.h"
#include "capture/record_reader.h"

namespace core {

std::unique_ptr<capture::PacketSource> openPacketSource(int fd, std::string& error, const std::string& name) {
  auto input = std::make_unique<capture::FdStream>(fd);
  std::vector<std::uint8_t> magic(4);
  const std::ptrdiff_t got = capture::ReadFull(*input, magic.data(), magic.size());
  if (got < 0) {
    const std::string& cause = input->error();
    error = "failed to read magic bytes: " + (name.empty() ? cause : "read " + name + ": " + cause);
    return nullptr;
  }
  if (got < 4) {
    error = std::string("failed to read magic bytes: ") + (got == 0 ? "EOF" : "unexpected EOF");
    return nullptr;
  }
  bool pcapng = magic[0] == 0x0A && magic[1] == 0x0D && magic[2] == 0x0D && magic[3] == 0x0A;
  // The reader sees the input from its first byte: the magic goes back in front.
  auto stream = std::make_unique<capture::PrefixedStream>(std::move(magic), std::move(input));
  std::string cause;
  std::unique_ptr<capture::RecordReader> reader =
      pcapng ? capture::OpenPcapng(std::move(stream), cause) : capture::OpenPcap(std::move(stream), cause);
  if (!reader) {
    error = (pcapng ? "failed to open pcapng: " : "failed to open pcap: ") + cause;
    return nullptr;
  }
  return std::make_unique<capture::PacketSource>(std::move(reader));
}

}  // namespace core
