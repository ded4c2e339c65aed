// Test-side DNS message builder: a header, questions and answer records in wire format,
// with every count and length open to a deliberate mistake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/fixtures.h"

namespace testsupport {

// "a.b.c" as uncompressed labels ending in the zero byte; "" is the root name.
Bytes DnsName(const std::string& dotted);

class DnsMessage {
 public:
  DnsMessage& Id(std::uint16_t id) {
    id_ = id;
    return *this;
  }
  DnsMessage& Flags(std::uint16_t flags) {
    flags_ = flags;
    return *this;
  }
  DnsMessage& Response() {
    flags_ = 0x8180;
    return *this;
  }
  DnsMessage& Query() {
    flags_ = 0x0100;
    return *this;
  }
  // Overrides the counts written in the header (default: what was added).
  DnsMessage& QdCount(std::uint16_t n) {
    qd_override_ = n;
    return *this;
  }
  DnsMessage& AnCount(std::uint16_t n) {
    an_override_ = n;
    return *this;
  }

  DnsMessage& Question(const std::string& name, std::uint16_t qtype = 1);
  DnsMessage& QuestionRaw(const Bytes& wire);  // name and type/class bytes as given
  DnsMessage& A(const std::string& owner, const std::string& addr);
  DnsMessage& AAAA(const std::string& owner, const std::string& addr);
  DnsMessage& CNAME(const std::string& owner, const std::string& target);
  // A record with the owner and RDATA as wire bytes; rdlength defaults to rdata.size().
  DnsMessage& Record(const Bytes& owner_wire, std::uint16_t type, const Bytes& rdata,
                     std::optional<std::uint16_t> rdlength = std::nullopt);
  DnsMessage& Raw(const Bytes& bytes);  // appended after the records as they are

  Bytes Build() const;

 private:
  std::uint16_t id_ = 0x1234;
  std::uint16_t flags_ = 0x8180;
  std::optional<std::uint16_t> qd_override_, an_override_;
  std::uint16_t qd_ = 0, an_ = 0;
  Bytes body_;
};

}  // namespace testsupport
