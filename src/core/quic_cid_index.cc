#include "core/quic_cid_index.h"

#include "commons/key_hasher.h"
#include "commons/quic_versions.h"
#include "commons/text.h"

namespace core {

namespace {

void AppendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) commons::AppendHex(out, b, 2);
}

}  // namespace

std::size_t QuicCidKeyHash::operator()(const std::string& key) const noexcept {
  commons::KeyHasher h;
  h.AddBytes({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  return h.Finish();
}

std::string QuicCidKey(std::span<const std::uint8_t> cid) {
  std::string key;
  key.reserve(cid.size() * 2);
  AppendHex(key, cid);
  return key;
}

void QuicCidIndex::RegisterQuicCid(const std::string& cidHex, int cidLen, const commons::SNIInfo& info) {
  if (cidHex.empty()) return;
  quicCidLengths.insert(cidLen);
  auto [it, inserted] = quicCidToSNI.try_emplace(cidHex, info);
  // Only the name decides a collision: one connection offering different ALPN lists in two
  // Initials is still one connection.
  if (!inserted && it->second.SNI != info.SNI) quicCidCollision.insert(cidHex);
}

std::pair<commons::SNIInfo, CidLookup> QuicCidIndex::LookupQuicCidCarry(const commons::PacketList& pkts) const {
  if (quicCidToSNI.empty()) return {commons::SNIInfo{}, CidLookup::kNoMatch};
  // A short header carries no length for its Destination Connection ID: the receiver knows
  // it. Every length seen at registration is a candidate, the shortest first.
  std::string key;
  for (const commons::PacketInfo& p : pkts) {
    std::span<const std::uint8_t> payload = p.Transport_payload.view();
    if (payload.size() < 2 || !commons::HasQuicShortHeaderForm(payload[0])) continue;
    for (int len : quicCidLengths) {
      if (len <= 0) continue;
      const auto [dcid, present] = commons::QuicShortHeaderDCID(payload, static_cast<std::size_t>(len));
      // Lengths ascend: once one runs past the payload, every later one does too.
      if (!present) break;
      key.clear();
      AppendHex(key, dcid);
      if (quicCidCollision.count(key)) return {commons::SNIInfo{}, CidLookup::kAmbiguous};
      auto it = quicCidToSNI.find(key);
      if (it != quicCidToSNI.end()) return {it->second, CidLookup::kCarryOk};
    }
  }
  return {commons::SNIInfo{}, CidLookup::kNoMatch};
}

}  // namespace core
