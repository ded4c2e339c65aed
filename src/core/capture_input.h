// Opening the capture: the first four bytes choose the reader.
#pragma once

#include <memory>
#include <string>

#include "capture/packet_source.h"
#include "capture/read_interrupt.h"

namespace core {

// Reads the first four bytes from `fd` and builds the packet source (classic pcap, gzip pcap or
// pcapng). The fd is not closed by the source. On failure returns nullptr and sets `error` to
// the exact text, e.g. "failed to read magic bytes: EOF", "failed to open pcap: Unknown magic
// 1234", "failed to open pcapng: Wrong byte order value in Section Header". A read error names
// the operation and `name` (the input's path) when one is given: "read /x/y: is a directory".
// Once `interrupt` is triggered, the input ends: the bytes already read are still read
// through, also when the reader waited on a stalled pipe. The interrupt must outlive the source.
// `map_file` false: a regular file is read, not mapped (no output depends on it).
std::unique_ptr<capture::PacketSource> openPacketSource(int fd, std::string& error, const std::string& name = "",
                                                        const capture::ReadInterrupt* interrupt = nullptr,
                                                        bool map_file = true);

}  // namespace core
