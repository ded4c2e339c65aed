/*
 * Wraps the descriptor in a byte stream, lets OpenCapture choose a record reader from it, and,
 * when one is returned, hands that reader to a new packet source; otherwise returns null.
 */
#include "core/capture_input.h"

#include "capture/fd_stream.h"
#include "capture/record_reader.h"

namespace core {

std::unique_ptr<capture::PacketSource> openPacketSource(int fd, std::string& error, const std::string& name,
                                                        const capture::ReadInterrupt* interrupt, bool map_file) {
  std::unique_ptr<capture::RecordReader> reader =
      capture::OpenCapture(std::make_unique<capture::FdStream>(fd, name, interrupt, map_file), error);
  if (!reader) return nullptr;
  return std::make_unique<capture::PacketSource>(std::move(reader));
}

}  // namespace core
