// Helpers shared by the SNI resolution tests: a five-tuple between two fixed hosts, and a
// fixture with a fresh run context (diagnostics record, carry map, QUIC connection-ID index)
// per test.
#pragma once

#include <gtest/gtest.h>

#include "commons/session_diagnostics.h"
#include "core/context.h"
#include "core/quic_cid_index.h"
#include "flow_support.h"

namespace core {

inline commons::FiveTuple ResolutionTuple(std::uint8_t proto, std::uint16_t cport = 50000, std::uint16_t sport = 443) {
  return flowtest::Tuple("192.0.2.1", "198.51.100.7", cport, sport, proto);
}

class ResolutionTest : public ::testing::Test {
 protected:
  RunContext ctx;
  commons::SessionDiagnostics& diag = ctx.sessionDiag;
  SniCarryMap& carry = ctx.sniCarryMap;
  QuicCidIndex& cids = ctx.quicCids;
};

}  // namespace core
