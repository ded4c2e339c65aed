// Test-side ClientHello and TLS record builder: every field is a plain member, so a
// malformed case is one visible edit of a well-formed default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"

namespace tlstest {

using testsupport::Bytes;

inline void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void Put24(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  Put16(b, v & 0xffff);
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void Append(Bytes& b, const std::string& more) { b.insert(b.end(), more.begin(), more.end()); }

// One extension: type, 2-byte length (the data's own unless overridden), data.
inline Bytes Ext(std::uint16_t type, const Bytes& data, std::optional<std::uint16_t> len = std::nullopt) {
  Bytes b;
  Put16(b, type);
  Put16(b, len ? *len : data.size());
  Append(b, data);
  return b;
}

// server_name list entries as (name type, name); list length overridable.
inline Bytes SniData(const std::vector<std::pair<std::uint8_t, std::string>>& entries,
                     std::optional<std::uint16_t> listLen = std::nullopt) {
  Bytes list;
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    Put16(list, name.size());
    Append(list, name);
  }
  Bytes b;
  Put16(b, listLen ? *listLen : list.size());
  Append(b, list);
  return b;
}
inline Bytes SniExt(const std::vector<std::string>& hosts) {
  std::vector<std::pair<std::uint8_t, std::string>> entries;
  for (const auto& h : hosts) entries.emplace_back(0, h);
  return Ext(0, SniData(entries));
}

// ALPN protocol list; list length overridable.
inline Bytes AlpnData(const std::vector<std::string>& protos, std::optional<std::uint16_t> listLen = std::nullopt) {
  Bytes list;
  for (const auto& p : protos) {
    list.push_back(static_cast<std::uint8_t>(p.size()));
    Append(list, p);
  }
  Bytes b;
  Put16(b, listLen ? *listLen : list.size());
  Append(b, list);
  return b;
}
inline Bytes AlpnExt(const std::vector<std::string>& protos) { return Ext(16, AlpnData(protos)); }

// Two-byte values in order (cipher suites), or as a list behind a length of `lengthBytes`
// bytes: 2 for supported_groups (10) and signature_algorithms (13), 1 for supported_versions (43).
inline Bytes Values16(const std::vector<std::uint16_t>& values) {
  Bytes b;
  for (std::uint16_t v : values) Put16(b, v);
  return b;
}
inline Bytes ListData16(const std::vector<std::uint16_t>& values, int lengthBytes = 2) {
  Bytes b;
  if (lengthBytes == 1) {
    b.push_back(static_cast<std::uint8_t>(2 * values.size()));
  } else {
    Put16(b, 2 * values.size());
  }
  Append(b, Values16(values));
  return b;
}

struct ClientHello {
  std::uint8_t handshakeType = 1;
  std::optional<std::uint32_t> declaredLength;  // default: the real body length
  std::uint16_t legacyVersion = 0x0303;
  Bytes random = Bytes(32, 0xAB);
  Bytes sessionId = Bytes(32, 0x5E);
  std::optional<std::uint8_t> sessionIdLen;  // default: the real length
  Bytes cipherSuites = {0x13, 0x01, 0x13, 0x02, 0xC0, 0x2F};
  std::optional<std::uint16_t> cipherSuitesLen;  // default: the real length
  Bytes compression = {0x00};
  bool omitExtensions = false;                 // end right after the compression methods
  std::optional<std::uint16_t> extensionsLen;  // default: the real block length
  std::vector<Bytes> extensions = {SniExt({"example.com"}), AlpnExt({"h2", "http/1.1"})};
  Bytes extensionsTail;  // stray bytes inside the block, after the extensions
  Bytes trailing;        // bytes after the message

  Bytes Build() const {
    Bytes body;
    Put16(body, legacyVersion);
    Append(body, random);
    body.push_back(sessionIdLen ? *sessionIdLen : static_cast<std::uint8_t>(sessionId.size()));
    Append(body, sessionId);
    Put16(body, cipherSuitesLen ? *cipherSuitesLen : cipherSuites.size());
    Append(body, cipherSuites);
    body.push_back(static_cast<std::uint8_t>(compression.size()));
    Append(body, compression);
    if (!omitExtensions) {
      Bytes block;
      for (const auto& e : extensions) Append(block, e);
      Append(block, extensionsTail);
      Put16(body, extensionsLen ? *extensionsLen : block.size());
      Append(body, block);
    }
    Bytes msg;
    msg.push_back(handshakeType);
    Put24(msg, declaredLength ? *declaredLength : body.size());
    Append(msg, body);
    Append(msg, trailing);
    return msg;
  }
};

// The ClientHello of the JA3 example: TLS 1.3 offered, 17 cipher suites, 15 extensions.
inline ClientHello Ja3Example() {
  ClientHello ch;
  ch.cipherSuites = Values16({0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009,
                              0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035});
  ch.extensions = {
      SniExt({"example.com"}),
      Ext(0x0017, {}),
      Ext(0xff01, {0}),
      Ext(0x000a, ListData16({0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101})),
      Ext(0x000b, {1, 0}),
      Ext(0x0023, {}),
      AlpnExt({"h2", "http/1.1"}),
      Ext(0x0005, {1, 0, 0, 0, 0}),
      Ext(0x0022, ListData16({0x0403, 0x0503})),
      Ext(0x0033, {0, 0}),
      Ext(0x002b, ListData16({0x0304, 0x0303}, 1)),
      Ext(0x000d, ListData16({0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201})),
      Ext(0x002d, {1, 1}),
      Ext(0x001c, {0x40, 0x01}),
      Ext(0x0015, Bytes(20, 0))};
  return ch;
}

// A TLS record of `type` (handshake by default) around `body`; length overridable.
inline Bytes Record(const Bytes& body, std::uint16_t version = 0x0301, std::uint8_t type = 0x16,
                    std::optional<std::uint16_t> len = std::nullopt) {
  Bytes b;
  b.push_back(type);
  Put16(b, version);
  Put16(b, len ? *len : body.size());
  Append(b, body);
  return b;
}

}  // namespace tlstest
