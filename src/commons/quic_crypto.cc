#include "commons/quic_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace commons {

namespace {

constexpr std::size_t kSha256Len = 32;
constexpr std::size_t kAeadTagLen = 16;
constexpr std::size_t kNonceLen = 12;
constexpr std::int64_t kSampleOffset = 4;  // the packet number is taken as 4 bytes for sampling
constexpr std::int64_t kSampleLen = 16;

// OpenSSL contexts kept per thread and re-keyed on every call: fetching an algorithm and
// allocating a context costs more than the work they do for one packet. Clean-up examines
// flows on several threads at once, each with contexts of its own.
struct HmacContext {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  HmacContext() {
    mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return;
    ctx = EVP_MAC_CTX_new(mac);
    if (ctx == nullptr) return;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~HmacContext() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
  HmacContext(const HmacContext&) = delete;
  HmacContext& operator=(const HmacContext&) = delete;
};

struct CipherContext {
  EVP_CIPHER* cipher = nullptr;
  EVP_CIPHER_CTX* ctx = nullptr;
  explicit CipherContext(const char* name) {
    cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    ctx = EVP_CIPHER_CTX_new();
  }
  ~CipherContext() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  bool usable() const { return cipher != nullptr && ctx != nullptr; }
};

// A key's bytes for EVP_MAC_init, which reads a null key as "keep the current one": an
// empty key is still a key, so it gets a non-null pointer.
const std::uint8_t* KeyBytes(ByteSpan key) {
  static const std::uint8_t kEmpty = 0;
  return key.empty() ? &kEmpty : key.data();
}

// HMAC keyed with the last salt used, the same for every packet of a version: keying it
// once per thread spares the key setup in every Initial's extract step.
struct SaltHmac {
  HmacContext h;
  std::vector<std::uint8_t> key;
  bool keyed = false;
};

struct ThreadContexts {
  HmacContext hmac;
  SaltHmac salt;
  CipherContext aes_ecb{"AES-128-ECB"};
  CipherContext aes_gcm{"AES-128-GCM"};
};

// The calling thread's contexts, freed when it ends. They hang on a pthread key rather than in
// thread_local objects with destructors: the C library registers such a destructor on a thread's
// first use with an allocation it cannot report, and ends the process when memory has run out,
// while a key's value lies in the thread's own record.
ThreadContexts& Contexts() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    if (pthread_key_create(&k, [](void* p) { delete static_cast<ThreadContexts*>(p); }) != 0) throw std::bad_alloc();
    return k;
  }();
  thread_local ThreadContexts* mine = nullptr;
  if (mine == nullptr) {
    auto fresh = std::make_unique<ThreadContexts>();
    if (pthread_setspecific(key, fresh.get()) != 0) throw std::bad_alloc();
    mine = fresh.release();
  }
  return *mine;
}

HmacContext& Hmac() { return Contexts().hmac; }

SaltHmac& SaltHmacFor(ByteSpan salt) {
  SaltHmac& s = Contexts().salt;
  if (!s.keyed || !std::equal(salt.begin(), salt.end(), s.key.begin(), s.key.end())) {
    s.keyed = false;
    if (s.h.ctx != nullptr && EVP_MAC_init(s.h.ctx, KeyBytes(salt), salt.size(), nullptr) == 1) {
      s.key.assign(salt.begin(), salt.end());
      s.keyed = true;
    }
  }
  return s;
}

// HKDF-Extract with a cached salt key.
bool ExtractWithCachedSalt(ByteSpan salt, ByteSpan ikm, std::uint8_t out[kSha256Len]) {
  SaltHmac& s = SaltHmacFor(salt);
  if (!s.keyed) return false;
  if (EVP_MAC_init(s.h.ctx, nullptr, 0, nullptr) != 1) return false;
  if (!ikm.empty() && EVP_MAC_update(s.h.ctx, ikm.data(), ikm.size()) != 1) return false;
  std::size_t outLen = 0;
  return EVP_MAC_final(s.h.ctx, out, &outLen, kSha256Len) == 1 && outLen == kSha256Len;
}
CipherContext& AesEcb() { return Contexts().aes_ecb; }
CipherContext& AesGcm() { return Contexts().aes_gcm; }

// Marks a call that re-uses the key of the previous HMAC call on this thread.
constexpr std::uint8_t kSameKeyTag = 0;
const ByteSpan kSameKey(&kSameKeyTag, 0);

// One HMAC-SHA256 over the concatenation of up to three parts. `key` equal to kSameKey
// re-uses the key of the previous call (OpenSSL keeps the padded key states), which saves
// two compression rounds when several labels are expanded from one secret.
bool HmacSha256(ByteSpan key, ByteSpan a, ByteSpan b, ByteSpan c, std::uint8_t out[kSha256Len]) {
  HmacContext& h = Hmac();
  if (h.ctx == nullptr) return false;
  if (key.data() == kSameKey.data()) {
    if (EVP_MAC_init(h.ctx, nullptr, 0, nullptr) != 1) return false;
  } else {
    if (EVP_MAC_init(h.ctx, KeyBytes(key), key.size(), nullptr) != 1) return false;
  }
  for (ByteSpan part : {a, b, c}) {
    if (!part.empty() && EVP_MAC_update(h.ctx, part.data(), part.size()) != 1) return false;
  }
  std::size_t outLen = 0;
  return EVP_MAC_final(h.ctx, out, &outLen, kSha256Len) == 1 && outLen == kSha256Len;
}

// Builds the HkdfLabel of RFC 8446 section 7.1 with an empty context into `info`; returns
// its length. Labels in use are short, so a label that would not fit gives 0.
std::size_t BuildLabelInfo(std::string_view label, std::int64_t length, std::uint8_t info[2 + 1 + 255 + 1]) {
  static constexpr std::string_view kPrefix = "tls13 ";
  const std::size_t full = kPrefix.size() + label.size();
  if (full > 255) return 0;
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(length) >> 8) & 0xFF);
  info[n++] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) & 0xFF);
  info[n++] = static_cast<std::uint8_t>(full);
  std::memcpy(info + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // context length
  return n;
}

// One-block expand (T(1)) for outputs of at most 32 bytes; `key` may be kSameKey.
bool ExpandLabelBlock(ByteSpan key, std::string_view label, std::int64_t length, std::uint8_t out[kSha256Len]) {
  std::uint8_t info[2 + 1 + 255 + 1];
  const std::size_t infoLen = BuildLabelInfo(label, length, info);
  if (infoLen == 0) return false;
  const std::uint8_t counter = 1;
  return HmacSha256(key, ByteSpan(info, infoLen), ByteSpan(&counter, 1), {}, out);
}

}  // namespace

std::array<std::uint8_t, 32> hkdfExtract(ByteSpan salt, ByteSpan ikm) {
  std::array<std::uint8_t, 32> prk{};
  if (!HmacSha256(salt, ikm, {}, {}, prk.data())) prk.fill(0);
  return prk;
}

std::vector<std::uint8_t> hkdfExpand(ByteSpan secret, ByteSpan info, std::int64_t length) {
  std::vector<std::uint8_t> out;
  if (length <= 0) return out;
  out.reserve(static_cast<std::size_t>(length) + kSha256Len);
  std::uint8_t t[kSha256Len];
  std::size_t tLen = 0;
  std::uint8_t counter = 1;
  while (out.size() < static_cast<std::size_t>(length)) {
    // RFC 5869 caps the output at 255 blocks; past that the one-byte counter would wrap.
    if (out.size() >= 255 * kSha256Len) break;
    if (!HmacSha256(secret, ByteSpan(t, tLen), info, ByteSpan(&counter, 1), t)) {
      return {};
    }
    tLen = kSha256Len;
    out.insert(out.end(), t, t + kSha256Len);
    ++counter;
  }
  if (out.size() > static_cast<std::size_t>(length)) out.resize(static_cast<std::size_t>(length));
  return out;
}

std::vector<std::uint8_t> hkdfExpandLabel(ByteSpan secret, std::string_view label, std::int64_t length) {
  std::uint8_t info[2 + 1 + 255 + 1];
  const std::size_t infoLen = BuildLabelInfo(label, length, info);
  if (infoLen == 0 || length < 0 || length > 0xFFFF) return {};
  return hkdfExpand(secret, ByteSpan(info, infoLen), length);
}

QuicInitialKeys getSecretsAndKeys(ByteSpan dcid, ByteSpan salt, const QuicKeyLabels& labels) {
  // Same values as hkdfExtract / hkdfExpandLabel chained as RFC 9001 section 5.2 says, but
  // every output fits one HMAC block and the three packet keys share the client secret as
  // HMAC key, so it is keyed once for them.
  QuicInitialKeys keys;
  std::uint8_t initial[kSha256Len];
  std::uint8_t client[kSha256Len];
  std::uint8_t block[kSha256Len];
  if (!ExtractWithCachedSalt(salt, dcid, initial)) return keys;
  if (!ExpandLabelBlock(ByteSpan(initial), "client in", 32, client)) return keys;
  if (!ExpandLabelBlock(ByteSpan(client), labels.hp, 16, block)) return keys;
  std::memcpy(keys.hpKey.data(), block, keys.hpKey.size());
  if (!ExpandLabelBlock(kSameKey, labels.key, 16, block)) return QuicInitialKeys{};
  std::memcpy(keys.clientKey.data(), block, keys.clientKey.size());
  if (!ExpandLabelBlock(kSameKey, labels.iv, 12, block)) return QuicInitialKeys{};
  std::memcpy(keys.clientIV.data(), block, keys.clientIV.size());
  return keys;
}

HeaderProtectionResult removeHeaderProtection(ByteSpan payload, std::int64_t pnOffset, ByteSpan hpKey) {
  HeaderProtectionResult r;
  if (pnOffset < 0 || payload.empty() || hpKey.size() != 16) return r;
  if (static_cast<std::uint64_t>(payload.size()) < static_cast<std::uint64_t>(pnOffset) + 20) return r;

  CipherContext& aes = AesEcb();
  if (!aes.usable()) return r;
  if (EVP_EncryptInit_ex2(aes.ctx, aes.cipher, hpKey.data(), nullptr, nullptr) != 1) return r;
  EVP_CIPHER_CTX_set_padding(aes.ctx, 0);
  std::uint8_t mask[32];
  int outLen = 0;
  if (EVP_EncryptUpdate(aes.ctx, mask, &outLen, payload.data() + pnOffset + kSampleOffset, kSampleLen) != 1 ||
      outLen != kSampleLen) {
    return r;
  }

  r.unprotected.assign(payload.begin(), payload.end());
  // Long header: only the low four bits of byte 0 are protected.
  r.unprotected[0] ^= mask[0] & 0x0F;
  r.pnLen = (r.unprotected[0] & 0x03) + 1;
  std::uint64_t pn = 0;
  for (std::int64_t i = 0; i < r.pnLen; ++i) {
    std::uint8_t& b = r.unprotected[static_cast<std::size_t>(pnOffset + i)];
    b ^= mask[1 + i];
    pn = (pn << 8) | b;
  }
  r.packetNumber = pn;
  r.ok = true;
  return r;
}

std::pair<std::vector<std::uint8_t>, bool> decryptQUICPayload(ByteSpan encryptedPayload, std::uint64_t packetNumber,
                                                              ByteSpan clientKey, ByteSpan clientIV,
                                                              ByteSpan associatedData) {
  std::pair<std::vector<std::uint8_t>, bool> fail{{}, false};
  if (clientKey.size() != 16 || clientIV.size() != kNonceLen) return fail;
  if (encryptedPayload.size() < kAeadTagLen) return fail;
  if (encryptedPayload.size() > INT_MAX || associatedData.size() > INT_MAX) return fail;

  std::uint8_t nonce[kNonceLen];
  std::memcpy(nonce, clientIV.data(), kNonceLen);
  for (int i = 0; i < 8; ++i) nonce[kNonceLen - 1 - i] ^= static_cast<std::uint8_t>(packetNumber >> (8 * i));

  CipherContext& gcm = AesGcm();
  if (!gcm.usable()) return fail;
  if (EVP_DecryptInit_ex2(gcm.ctx, gcm.cipher, clientKey.data(), nonce, nullptr) != 1) return fail;

  const std::size_t ctLen = encryptedPayload.size() - kAeadTagLen;
  std::vector<std::uint8_t> plain(ctLen);
  int outLen = 0;
  if (!associatedData.empty() && EVP_DecryptUpdate(gcm.ctx, nullptr, &outLen, associatedData.data(),
                                                   static_cast<int>(associatedData.size())) != 1) {
    return fail;
  }
  int written = 0;
  if (ctLen > 0) {
    if (EVP_DecryptUpdate(gcm.ctx, plain.data(), &outLen, encryptedPayload.data(), static_cast<int>(ctLen)) != 1) {
      return fail;
    }
    written = outLen;
  }
  // The tag is only read by OpenSSL, but the control call takes a mutable pointer.
  std::uint8_t tag[kAeadTagLen];
  std::memcpy(tag, encryptedPayload.data() + ctLen, kAeadTagLen);
  if (EVP_CIPHER_CTX_ctrl(gcm.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagLen), tag) != 1) return fail;
  std::uint8_t tail[16];
  if (EVP_DecryptFinal_ex(gcm.ctx, tail, &outLen) != 1) return fail;
  if (static_cast<std::size_t>(written + outLen) != ctLen) return fail;
  return {std::move(plain), true};
}

}  // namespace commons
