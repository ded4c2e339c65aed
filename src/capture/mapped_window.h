// Windows of a capture file mapped into memory, so that the reader hands out records where
// the page cache holds them instead of copying them.
//
// A file can shrink, or fail to read, while it is mapped, and touching a page that is gone
// then raises SIGBUS. The reader touches every page of a window as it maps it, under a guard
// that turns such a fault into a failed mapping (it then goes back to read(), which reports the
// end or the error exactly as for any other input). A page that goes later, while packets
// that lie in it are still on their way, reads as zeros instead of ending the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace capture {

// Maps `len` bytes of `fd` from `offset` (a multiple of the page size) for reading and touches
// each page. Returns the address, or nullptr when the mapping fails or a page cannot be read.
// Any thread; the window is released with UnmapWindow.
const std::uint8_t* MapWindow(int fd, std::int64_t offset, std::size_t len);
void UnmapWindow(const std::uint8_t* base, std::size_t len);

// The system's page size.
std::size_t PageSize();

}  // namespace capture
