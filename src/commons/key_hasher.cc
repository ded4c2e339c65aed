#include "commons/key_hasher.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace commons {

KeyHasher::Secret KeyHasher::DrawSecret() {
  std::uint64_t k[2] = {0, 0};
  std::size_t got = 0;
  auto* out = reinterpret_cast<std::uint8_t*>(k);
  while (got < sizeof k) {
    ssize_t n = getrandom(out + got, sizeof k - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof k) {
    // No system random source (a kernel without getrandom): the clocks and the address that
    // address-space randomisation picked still differ from run to run.
    k[0] ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    k[1] ^= static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
            reinterpret_cast<std::uintptr_t>(&got);
  }
  return Secret{k[0], k[1]};
}

void KeyHasher::AddBytes(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    Add(w);
  }
  std::uint64_t tail = 0;
  if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  Add(tail | (std::uint64_t{bytes.size() & 0xff} << 56));
}

}  // namespace commons
