// QUIC client Initial protection (RFC 9001 section 5): key derivation from the Destination
// Connection ID, header-protection removal and payload decryption. Versions differ only in
// the salt and the labels of the key derivation (commons/quic_versions.h holds them).
//
// Only the client's Initial keys exist here; server keys, Handshake, 0-RTT and 1-RTT
// packets are out of reach on purpose, since a passive observer can derive nothing else.
// Every operation is a function of its arguments: nothing derived survives a call (the
// OpenSSL contexts reused underneath are per thread and hold no result).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace commons {

using ByteSpan = std::span<const std::uint8_t>;

// HKDF-Extract (RFC 5869) with SHA-256: HMAC-SHA256 keyed with `salt` over `ikm`.
std::array<std::uint8_t, 32> hkdfExtract(ByteSpan salt, ByteSpan ikm);

// HKDF-Expand (RFC 5869) with SHA-256; `length` bytes (a negative length gives none).
std::vector<std::uint8_t> hkdfExpand(ByteSpan secret, ByteSpan info, std::int64_t length);

// HKDF-Expand-Label (RFC 8446 section 7.1) with an empty context and the "tls13 " prefix.
std::vector<std::uint8_t> hkdfExpandLabel(ByteSpan secret, std::string_view label, std::int64_t length);

struct QuicInitialKeys {
  std::array<std::uint8_t, 16> hpKey{};
  std::array<std::uint8_t, 16> clientKey{};
  std::array<std::uint8_t, 12> clientIV{};
};

// The HKDF labels that turn a client Initial secret into the packet key, the IV and the
// header-protection key.
struct QuicKeyLabels {
  std::string_view key;
  std::string_view iv;
  std::string_view hp;
};
inline constexpr QuicKeyLabels kQuicV1KeyLabels{"quic key", "quic iv", "quic hp"};

// Client Initial keys for a Destination Connection ID of any length (zero included).
QuicInitialKeys getSecretsAndKeys(ByteSpan dcid, ByteSpan salt, const QuicKeyLabels& labels = kQuicV1KeyLabels);

struct HeaderProtectionResult {
  std::uint64_t packetNumber = 0;         // truncated packet number as read from the header
  std::int64_t pnLen = 0;                 // 1 to 4
  std::vector<std::uint8_t> unprotected;  // copy of the whole payload with the header unmasked
  bool ok = false;
};

// Removes long-header protection. `payload` is the whole UDP payload and `pnOffset` the
// offset of the packet-number field in it. The 16-byte sample sits 4 bytes after
// `pnOffset`, so the payload must hold at least `pnOffset` + 20 bytes; the sample may run
// past the packet's own end into a coalesced packet, as the datagram allows.
HeaderProtectionResult removeHeaderProtection(ByteSpan payload, std::int64_t pnOffset, ByteSpan hpKey);

// AEAD_AES_128_GCM open of `encryptedPayload` (ciphertext then 16-byte tag) with the nonce
// clientIV XOR packetNumber. Gives (plaintext, true), or (empty, false) on any failure.
std::pair<std::vector<std::uint8_t>, bool> decryptQUICPayload(ByteSpan encryptedPayload, std::uint64_t packetNumber,
                                                              ByteSpan clientKey, ByteSpan clientIV,
                                                              ByteSpan associatedData);

}  // namespace commons
