/*
 * Writes DNS observation rows through a CSV writer, always starting with the header.
 */
#include "core/dns_obs_writer.h"

namespace core {

std::string DnsObsWriter::Append(const commons::SaveDnsObs& obs) {
  out_.WriteRow(obs);
  return w_->ErrorText();
}

std::string DnsObsWriter::Close() {
  out_.EnsureHeader();
  return w_->Close();
}

}  // namespace core
