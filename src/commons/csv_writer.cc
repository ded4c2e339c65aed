#include "commons/csv_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "commons/cell_text.h"
#include "commons/whole_records.h"

namespace commons {

CsvWriter::CsvWriter(int fd, bool owns_fd, std::string name)
    : fd_(fd),
      owns_fd_(owns_fd),
      name_(std::move(name)),
      buf_(std::make_unique_for_overwrite<char[]>(2 * kBufferSize)),
      cap_(2 * kBufferSize) {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return;
  // A socket is not a pipe: it makes no promise about writes of any size.
  pipe_ = S_ISFIFO(st.st_mode);
  if (S_ISREG(st.st_mode)) {
    regular_ = true;
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    whole_ = at > 0 ? at : 0;
    mark_ = ClaimMark(fd_, whole_);
  }
}

CsvWriter::CsvWriter(std::string* sink)
    : fd_(-1),
      sink_(sink),
      owns_fd_(false),
      buf_(std::make_unique_for_overwrite<char[]>(2 * kBufferSize)),
      cap_(2 * kBufferSize) {}

CsvWriter::~CsvWriter() {
  ReleaseMark();
  if (owns_fd_ && !closed_ && fd_ >= 0) ::close(fd_);
}

void CsvWriter::ReleaseMark() {
  if (mark_ == nullptr) return;
  commons::ReleaseMark(mark_);
  mark_ = nullptr;
}

void CsvWriter::Grow(std::size_t need) {
  const std::size_t cap = std::max(need, 2 * cap_);
  auto bigger = std::make_unique_for_overwrite<char[]>(cap);
  std::memcpy(bigger.get(), buf_.get(), n_);
  buf_ = std::move(bigger);
  cap_ = cap;
}

std::size_t PipeWriteLength(std::string_view records) {
  const std::size_t limit = std::min(records.size(), kPipeAtomicWrite);
  // Most cells hold no quote: then every line feed ends a record.
  const std::string_view head = records.substr(0, limit);
  if (head.find('"') == std::string_view::npos) {
    const std::size_t lf = head.rfind('\n');
    if (lf != std::string_view::npos) return lf + 1;
  }
  // Quotes come in pairs around a cell and doubled inside it, so a line feed ends a record
  // exactly when an even number of quotes stands before it.
  bool quoted = false;
  std::size_t whole = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i] == '"') {
      quoted = !quoted;
    } else if (records[i] == '\n' && !quoted) {
      if (i + 1 > limit) return whole > 0 ? whole : i + 1;
      whole = i + 1;
    }
  }
  return whole > 0 ? whole : records.size();
}

void CsvWriter::Out(const char* p, std::size_t n) {
  if (sink_ != nullptr) {
    sink_->append(p, n);
    return;
  }
  if (pipe_) {
    // A write of at most PIPE_BUF bytes to a pipe never goes in part-way, blocking or not, and
    // a signal interrupts it only before any byte went: WriteFully makes one write() of such a
    // piece. Only a record longer than that may take several.
    while (err_ == 0 && n > 0) {
      const std::size_t k = PipeWriteLength({p, n});
      err_ = capture::WriteFully(fd_, p, k);
      p += k;
      n -= k;
    }
    return;
  }
  if (mark_ == nullptr) {
    OutToFile(p, n);
    return;
  }
  // The early exit waits for this write before it cuts the file back.
  base::MutexLock lock(mark_->mu);
  OutToFile(p, n);
  mark_->whole = whole_;
}

void CsvWriter::OutToFile(const char* p, std::size_t n) {
  err_ = capture::WriteFully(fd_, p, n);
  if (err_ == 0) {
    whole_ += static_cast<std::int64_t>(n);
  } else if (regular_) {
    // Part of the records may have gone in before the failure: none of them counts.
    (void)::ftruncate(fd_, whole_);
  }
}

bool CsvWriter::Flush() {
  if (err_ != 0) return false;
  if (n_ > 0) {
    if (!Writable()) {
      err_ = EBADF;
      return false;
    }
    Out(buf_.get(), n_);
    n_ = 0;
  }
  return err_ == 0;
}

void CsvWriter::WriteRaw(const char* data, std::size_t n) {
  if (err_ != 0 || n == 0) return;
  if (n <= cap_ - n_) {
    std::memcpy(buf_.get() + n_, data, n);
    n_ += n;
    EndRecord();
    return;
  }
  if (!Flush()) return;
  if (n < kBufferSize) {
    std::memcpy(buf_.get(), data, n);
    n_ = n;
    return;
  }
  // Large writes bypass the buffer.
  if (!Writable()) {
    err_ = EBADF;
    return;
  }
  Out(data, n);
}

void CsvWriter::WriteRow(std::span<const std::string_view> fields) {
  if (err_ != 0) return;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) Put(',');
    std::string_view f = fields[i];
    if (!CsvFieldNeedsQuotes(f)) {
      Append(f.data(), f.size());
      continue;
    }
    Put('"');
    std::size_t start = 0;
    for (std::size_t j = 0; j < f.size(); ++j) {
      if (f[j] == '"') {
        Append(f.data() + start, j + 1 - start);  // the quote itself, then once more
        Put('"');
        start = j + 1;
      }
    }
    Append(f.data() + start, f.size() - start);
    Put('"');
  }
  Put('\n');
  EndRecord();
}

void CsvWriter::WriteHeader(const std::vector<std::string>& names) {
  const std::vector<std::string_view> cells(names.begin(), names.end());
  WriteRow(cells);
}

std::string CsvWriter::Close() {
  if (closed_) return ErrorText();
  Flush();
  closed_ = true;
  ReleaseMark();
  if (owns_fd_ && fd_ >= 0) {
    if (::close(fd_) != 0 && err_ == 0) {
      err_ = errno;
      op_ = "close";
    }
  }
  return ErrorText();
}

std::string CsvWriter::ErrorText() const {
  if (err_ == 0) return {};
  return OsErrorText(op_, name_, err_);
}

}  // namespace commons
