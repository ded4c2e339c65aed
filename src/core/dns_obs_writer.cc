#include "core/dns_obs_writer.h"

namespace core {

void DnsObsWriter::WriteHeader() {
  w_->WriteHeader(commons::DnsObsSchema);
  headerWritten_ = true;
}

std::string DnsObsWriter::Append(const commons::SaveDnsObs& obs) {
  if (!headerWritten_) WriteHeader();
  obs.WriteTo(*w_);
  return w_->ErrorText();
}

std::string DnsObsWriter::Close() {
  if (!headerWritten_) WriteHeader();
  return w_->Close();
}

std::unique_ptr<DnsObsWriter> NewDnsObsWriter(const std::string& path, std::string& error) {
  auto w = commons::CsvWriter::Create(path, error);
  if (!w) return nullptr;
  return std::make_unique<DnsObsWriter>(std::move(w));
}

}  // namespace core
