// Writing save jobs as rows of the packets CSV and the merged-flows CSV (saver thread).
#pragma once

#include <span>
#include <vector>

#include "commons/data.h"
#include "commons/savingMethods.h"

namespace core {

// Writes `data` to `writer`, preceded by the file's header when `write_header` is still set
// (it is then cleared). An empty batch writes nothing, not even the header. Write errors
// stay in the writer (it keeps its first error); nothing is flushed.
template <typename Row>
void appendDataToCSVWithWriters(commons::CsvWriter& writer, std::span<const Row> data, bool& write_header) {
  if (data.empty()) return;
  if (write_header) {
    write_header = false;
    const auto& header = data.front().GetHeader();
    std::string_view cells[16];
    std::size_t n = 0;
    for (const auto& h : header) cells[n++] = h;
    writer.WriteRow(std::span<const std::string_view>(cells, n));
  }
  for (const Row& row : data) row.WriteTo(writer);
}

// Writes one job: the packet rows of every flow (flow order, then arrival order), then,
// when `save_flow_data`, one merged-flows row per flow in the same order. Reads the flow
// copies only; never flushes and never fails.
void Save(std::span<const commons::Flow> flows, bool save_flow_data, commons::CsvWriter& flows_writer,
          commons::CsvWriter& packets_writer, bool& flows_first_write, bool& packets_first_write);

}  // namespace core
