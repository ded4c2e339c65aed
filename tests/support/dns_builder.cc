/*
 * Builds DNS messages in wire form for tests. Names become length-prefixed labels, and questions
 * and answer records are appended to one body in call order. Each such append bumps the count that
 * Build writes into the header, unless an override replaces it. Raw bytes go into the body without
 * being counted.
 */
#include "support/dns_builder.h"

namespace testsupport {

// Each dot-separated label gets its length byte, so "a.bc" becomes 1 'a' 2 'b' 'c' 0. A trailing
// dot adds no empty label, because the loop stops as soon as start reaches the end.
Bytes DnsName(const std::string& dotted) {
  Bytes out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

DnsMessage& DnsMessage::Question(const std::string& name, std::uint16_t qtype) {
  Bytes q = DnsName(name);
  PutU16BE(q, qtype);
  // Question class 1 (IN), written after the type.
  PutU16BE(q, 1);
  return QuestionRaw(q);
}

DnsMessage& DnsMessage::QuestionRaw(const Bytes& wire) {
  body_.insert(body_.end(), wire.begin(), wire.end());
  ++qd_;
  return *this;
}

DnsMessage& DnsMessage::A(const std::string& owner, const std::string& addr) {
  return Record(DnsName(owner), 1, IpAddr(addr));
}

DnsMessage& DnsMessage::AAAA(const std::string& owner, const std::string& addr) {
  return Record(DnsName(owner), 28, IpAddr(addr));
}

DnsMessage& DnsMessage::CNAME(const std::string& owner, const std::string& target) {
  return Record(DnsName(owner), 5, DnsName(target));
}

DnsMessage& DnsMessage::Record(const Bytes& owner_wire, std::uint16_t type, const Bytes& rdata,
                               std::optional<std::uint16_t> rdlength) {
  body_.insert(body_.end(), owner_wire.begin(), owner_wire.end());
  PutU16BE(body_, type);
  PutU16BE(body_, 1);    // class IN
  PutU32BE(body_, 300);  // TTL
  PutU16BE(body_, rdlength.value_or(static_cast<std::uint16_t>(rdata.size())));
  body_.insert(body_.end(), rdata.begin(), rdata.end());
  ++an_;
  return *this;
}

DnsMessage& DnsMessage::Raw(const Bytes& bytes) {
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return *this;
}

// The header is six 16-bit fields before the body.
Bytes DnsMessage::Build() const {
  Bytes out;
  PutU16BE(out, id_);
  PutU16BE(out, flags_);
  PutU16BE(out, qd_override_.value_or(qd_));
  PutU16BE(out, an_override_.value_or(an_));
  // The authority and additional counts are always zero, and every record added through Record is
  // counted as an answer.
  PutU16BE(out, 0);
  PutU16BE(out, 0);
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

}  // namespace testsupport
