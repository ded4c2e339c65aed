// Any bytes as one handshake message: the parser must stay inside them, and an accepted
// message's names must be pieces of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "commons/tls_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const commons::TLS_CH_Parsed r = commons::tls_ch_parser(in);
  if (r.FailureDetail != commons::ChFailure::kNone) std::abort();
  if (!r.Valid && (!r.SNIs.empty() || !r.ALPN.empty())) std::abort();
  std::size_t total = 0;
  for (const auto& s : r.SNIs) total += s.size();
  for (const auto& s : r.ALPN) total += s.size();
  if (total > size) std::abort();
  (void)commons::IsTLSClientHelloStart(in);
  return 0;
}
