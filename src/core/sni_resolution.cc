#include "core/sni_resolution.h"

namespace core {

const std::unordered_set<std::uint16_t> nonTLSPortSet = {80, 53, 67, 68, 123, 137, 138, 139, 5353, 3478, 3479, 1900, 161, 162};

bool isNonTLSPort(const commons::FiveTuple& ft) {
  return nonTLSPortSet.count(ft.ServerPort) || nonTLSPortSet.count(ft.ClientPort);
}

void resolveFlowSNI(commons::Flow&, SniCarryMap&) {}

}  // namespace core
