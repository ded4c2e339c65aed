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

std::unique_ptr<DnsObsWriter> NewDnsObsWriter(const std::string& path, std::string& error) {
  auto w = commons::CsvWriter::Create(path, error);
  if (!w) return nullptr;
  return std::make_unique<DnsObsWriter>(std::move(w));
}

}  // namespace core
