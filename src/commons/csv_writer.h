// The CSV writer the three CSV files go through, and a file's header written once.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/os_error.h"

namespace commons {

using capture::OsErrorText;

struct CsvFileMark;  // whole_records.h

// A CSV writer over a file descriptor: comma separator, line-feed record ends, quoting
// exactly when CsvFieldNeedsQuotes says so. Records are gathered in a buffer and handed to the
// file only whole, about kBufferSize bytes at a time, so that a reader of a pipe, or of a file
// whose run ends part-way, never sees half a record. The first failing write is kept and every
// later write and flush does nothing but report it. A regular file is cut back to its last
// whole record when a write fails part-way (a full disk, the file-size limit), and by
// CutOutputsToWholeRecords when the process ends early. A pipe or FIFO cannot be cut back, so
// each write to one is at most PIPE_BUF bytes of whole records (PipeWriteLength), which the
// kernel takes whole or not at all: a process ended between two writes leaves whole records. A
// record longer than PIPE_BUF goes in a write of its own, which the kernel may split.
class CsvWriter {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // `name` names the file in error texts. The descriptor is closed by Close() when `owns_fd`.
  explicit CsvWriter(int fd, bool owns_fd = false, std::string name = {});
  // A writer whose output is appended to `*sink` instead of a file (records are formatted
  // ahead, then written elsewhere in one piece). It never fails.
  explicit CsvWriter(std::string* sink);
  ~CsvWriter();
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  // One record from its cells, quoted as needed.
  void WriteRow(std::span<const std::string_view> fields);
  void WriteRow(std::initializer_list<std::string_view> fields) {
    WriteRow(std::span<const std::string_view>(fields.begin(), fields.size()));
  }
  // A file's header row from its column names.
  void WriteHeader(const std::vector<std::string>& names);
  // Whole records that are already encoded, each ending with its line feed.
  void WriteRaw(const char* data, std::size_t n);

  // Writes out the buffer. False when the writer has failed (now or earlier).
  bool Flush();
  // Flushes and closes an owned descriptor. Returns the first error of the writer, the
  // flush or the close as text, empty on success. Later calls return the same text.
  std::string Close();

  // "write <name>: <cause>" for the first failure, empty while none occurred.
  std::string ErrorText() const;

 private:
  // Writes `n` bytes of whole records to the file or the sink.
  void Out(const char* p, std::size_t n);
  void OutToFile(const char* p, std::size_t n);
  // Room for `k` more bytes in the buffer.
  void Reserve(std::size_t k) {
    if (cap_ - n_ < k) Grow(n_ + k);
  }
  void Grow(std::size_t need);
  void Put(char c) {
    Reserve(1);
    buf_[n_++] = c;
  }
  void Append(const char* p, std::size_t k) {
    if (k == 0) return;  // an empty cell may come with no storage at all
    Reserve(k);
    std::memcpy(buf_.get() + n_, p, k);
    n_ += k;
  }
  // A record has ended in the buffer: a full buffer goes out now.
  void EndRecord() {
    if (n_ >= kBufferSize) Flush();
  }
  void ReleaseMark();

  bool Writable() const { return fd_ >= 0 || sink_ != nullptr; }

  int fd_;
  std::string* sink_ = nullptr;
  bool owns_fd_;
  bool closed_ = false;
  std::string name_;
  std::string op_ = "write";  // operation named in ErrorText
  int err_ = 0;
  bool pipe_ = false;  // a pipe or FIFO: written in whole records of at most PIPE_BUF bytes
  // A regular file: the length of its whole records, to cut a failed write back to.
  bool regular_ = false;
  std::int64_t whole_ = 0;
  CsvFileMark* mark_ = nullptr;  // the same length for CutOutputsToWholeRecords; null when none is free
  // The buffer holds whole records between writes; it outgrows kBufferSize only by the record
  // that fills it, and grows only for a record longer than kBufferSize.
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t n_ = 0;
};

// The largest write that a pipe takes whole or not at all (POSIX PIPE_BUF; 4096 on Linux).
inline constexpr std::size_t kPipeAtomicWrite = PIPE_BUF;

// The length of the next write of `records` (encoded records, starting at a record's start) to
// a pipe: the most whole records that fit in kPipeAtomicWrite bytes, or the first record alone
// when it is longer. A line feed inside a quoted cell ends no record.
std::size_t PipeWriteLength(std::string_view records);

// One CSV file of the run: its writer and the header that goes in front of its first row.
// A file that no row reaches stays empty unless EnsureHeader is called (the DNS observations
// CSV always starts with its header; the merged-flows and packets CSVs do not).
class CsvOutput {
 public:
  CsvOutput(CsvWriter& w, const std::vector<std::string>& columns) : w_(w), columns_(columns) {}
  CsvOutput(const CsvOutput&) = delete;
  CsvOutput& operator=(const CsvOutput&) = delete;

  // Rows already encoded (line feeds included); an empty text writes nothing, not even the header.
  void WriteRecords(std::string_view records) {
    if (records.empty()) return;
    EnsureHeader();
    w_.WriteRaw(records.data(), records.size());
  }
  // One row record (a type with WriteTo(CsvWriter&)).
  template <typename Row>
  void WriteRow(const Row& row) {
    EnsureHeader();
    row.WriteTo(w_);
  }
  // Writes the header unless it has gone out already.
  void EnsureHeader() {
    if (header_written_) return;
    header_written_ = true;
    w_.WriteHeader(columns_);
  }

 private:
  CsvWriter& w_;
  const std::vector<std::string>& columns_;
  bool header_written_ = false;
};

}  // namespace commons
