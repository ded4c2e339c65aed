// Test-side protection of a QUIC client Initial, applied with OpenSSL directly
// (AES-128-GCM seal, AES-ECB header-protection mask), independent of the product's open path.
// Header-only so that the tests, the fuzz targets and the benchmarks can share it.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "commons/quic_crypto.h"
#include "commons/quic_versions.h"

namespace testsupport {

// `header` is the unprotected long header ending in the packet number (`pn_len` bytes at
// `pn_offset`, value `pn`). Seals `plain` with the client Initial keys of `key_dcid`, header as
// associated data, then masks the first byte and the packet number when the packet holds a
// full 16-byte sample. The keys are version 1's unless `version` names another layout's.
inline std::vector<std::uint8_t> SealClientInitial(std::vector<std::uint8_t> header, std::size_t pn_offset, int pn_len,
                                                   std::uint64_t pn, std::span<const std::uint8_t> plain,
                                                   std::span<const std::uint8_t> key_dcid,
                                                   const commons::QuicVersionLayout* version = nullptr) {
  const std::vector<std::uint8_t> dcid(key_dcid.begin(), key_dcid.end());
  const commons::QuicInitialKeys k =
      version != nullptr ? version->ClientInitialKeys(dcid) : commons::getSecretsAndKeys(dcid, commons::QuicSalt);
  std::uint8_t nonce[12];
  for (int i = 0; i < 12; ++i) nonce[i] = k.clientIV[i];
  for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<std::uint8_t>(pn >> (8 * i));

  std::vector<std::uint8_t> ct(plain.size() + 16);
  int n = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.clientKey.data(), nonce);
  EVP_EncryptUpdate(c, nullptr, &n, header.data(), static_cast<int>(header.size()));
  if (!plain.empty()) EVP_EncryptUpdate(c, ct.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, ct.data() + plain.size(), &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + plain.size());
  EVP_CIPHER_CTX_free(c);

  std::vector<std::uint8_t> pkt = std::move(header);
  pkt.insert(pkt.end(), ct.begin(), ct.end());
  if (pkt.size() >= pn_offset + 20) {
    std::uint8_t mask[16];
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(e, EVP_aes_128_ecb(), nullptr, k.hpKey.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(e, 0);
    EVP_EncryptUpdate(e, mask, &n, pkt.data() + pn_offset + 4, 16);
    EVP_CIPHER_CTX_free(e);
    pkt[0] ^= mask[0] & 0x0F;
    for (int i = 0; i < pn_len; ++i) pkt[pn_offset + i] ^= mask[1 + i];
  }
  return pkt;
}

}  // namespace testsupport
