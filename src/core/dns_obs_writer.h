// The DNS observations CSV: one row per accepted address answer, written by the main
// thread as the capture is read.
#pragma once

#include <memory>
#include <string>

#include "commons/output_rows.h"

namespace core {

class DnsObsWriter {
 public:
  explicit DnsObsWriter(std::unique_ptr<commons::CsvWriter> w) : w_(std::move(w)), out_(*w_, commons::DnsObsSchema) {}

  // Writes the header before the first row, then the row. Returns the writer's error text
  // ("write <path>: <cause>"), empty when none; once failed, the file receives nothing more.
  std::string Append(const commons::SaveDnsObs& obs);
  // Writes the header if no row was appended (the file always starts with it), flushes and
  // closes. Returns the first error of any write, the final flush or the close as text,
  // empty on success.
  std::string Close();

 private:
  std::unique_ptr<commons::CsvWriter> w_;
  commons::CsvOutput out_;
};

}  // namespace core
