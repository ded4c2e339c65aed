/*
 * Copies payload bytes at once, or records each copy with a running byte total so that MakeAll can
 * perform them later in listed order.
 */
#include "commons/payload_copies.h"

#include <cstring>

namespace commons {

void PayloadCopies::CopyOrList(PayloadCopies* c, std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
  if (c != nullptr) {
    c->copies_.push_back({to, from, n});
    c->bytes_ += n;
  } else {
    std::memcpy(to, from, n);
  }
}

void PayloadCopies::MakeAll() {
  for (const Copy& c : copies_) std::memcpy(c.to, c.from, c.n);
  copies_.clear();
  bytes_ = 0;
}

}  // namespace commons
