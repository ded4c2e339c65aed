#include "commons/output_rows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "commons/constants.h"
#include "commons/flow.h"
#include "commons/text.h"

namespace commons {

namespace {

// The column names, fixed at compile time so that each row's cells are held to the same
// count (WithFlowCells, SavePacket::Format, WithDnsObsCells): a column added here and not
// there, or the other way round, does not build.
constexpr auto kMergedFlowsColumns =
    std::to_array<std::string_view>({"FlowId", "FiveTuple", "StartTime", "EndTime", "SNI", "ALPN", "DNSName",
                                     "DNSDelta", "DNSCandidates", "SNIReason", "ImplausibleTsSkipped"});
constexpr auto kPacketsColumns = std::to_array<std::string_view>({"FlowId", "PacketLength", "Timestamp", "Direction"});
constexpr auto kDnsObsColumns = std::to_array<std::string_view>({"ip", "canonical_name", "answer_ts"});

}  // namespace

const std::vector<std::string> MergedFlowsSchema(kMergedFlowsColumns.begin(), kMergedFlowsColumns.end());
const std::vector<std::string> PacketsSchema(kPacketsColumns.begin(), kPacketsColumns.end());
const std::vector<std::string> DnsObsSchema(kDnsObsColumns.begin(), kDnsObsColumns.end());

std::string_view csvSafe(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return kNoName;
  }
  return IsValidUtf8(s) ? s : kNoName;
}

// ---- CSV time text ----

namespace {

// Six-digit zero-padded decimal.
inline char* Put6(char* out, std::uint32_t v) {
  for (int i = 5; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out + 6;
}

}  // namespace

char* FormatCsvTime(char* out, Instant t) {
  // The float steps are part of the format: a nanosecond time lands on the nearest
  // microsecond of the float quotient, as the tools reading these files expect.
  const double y = static_cast<double>(t) / 1e9;
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(y);
  if (bits >> 63) *out++ = '-';
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  // |y| = mant * 2^exp exactly; y is always finite here (|t| < 2^63 ns).
  int exp;
  if (biased == 0) {
    exp = -1074;
  } else {
    mant |= std::uint64_t{1} << 52;
    exp = biased - 1075;
  }
  // Microseconds: |y| * 1e6 rounded to nearest, ties to even, computed exactly.
  std::uint64_t micros;
  if (mant == 0) {
    micros = 0;
  } else if (exp >= 0) {
    // |y| < 2^34 (9.3e9 s), so this is an integer below 2^34 and the product fits.
    micros = (mant << exp) * 1000000u;
  } else {
    const unsigned k = static_cast<unsigned>(-exp);
    const unsigned __int128 prod = static_cast<unsigned __int128>(mant) * 1000000u;  // < 2^73
    if (k >= 120) {
      micros = 0;  // below 2^-47 microseconds: far under one half
    } else {
      const unsigned __int128 one = 1;
      const unsigned __int128 q = prod >> k;
      const unsigned __int128 rem = prod & ((one << k) - 1);
      const unsigned __int128 half = one << (k - 1);
      micros = static_cast<std::uint64_t>(q);
      if (rem > half || (rem == half && (micros & 1))) ++micros;
    }
  }
  auto r = std::to_chars(out, out + 20, micros / 1000000u);
  out = r.ptr;
  *out++ = '.';
  return Put6(out, static_cast<std::uint32_t>(micros % 1000000u));
}

// ---- quoting ----

namespace {

// Unicode white space as a first character, by its UTF-8 bytes. Each listed encoding is the
// only valid one of its code point, so matching bytes also proves valid UTF-8.
bool StartsWithUnicodeSpace(std::string_view f) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(f[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  if (c < 0x80) return false;
  if (c == 0xC2 && f.size() >= 2) return b(1) == 0x85 || b(1) == 0xA0;  // U+0085, U+00A0
  if (f.size() < 3) return false;
  if (c == 0xE1) return b(1) == 0x9A && b(2) == 0x80;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned char d = b(2);
    return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(1) == 0x81) return b(2) == 0x9F;  // U+205F
  if (c == 0xE3) return b(1) == 0x80 && b(2) == 0x80;  // U+3000
  return false;
}

}  // namespace

bool CsvFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  // A lone "\." ends data in some database import formats, so it is never written bare.
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return StartsWithUnicodeSpace(field);
}

// ---- writer ----

// The length of the whole records of a regular file that a writer is writing, where the early
// exit finds it. Writes to the file happen under `mu`, so the exit can wait for one in progress.
struct CsvFileMark {
  std::mutex mu;
  int fd = -1;  // -1 while no writer uses the mark
  std::int64_t whole = 0;
  bool claimed = false;  // under `marks_mu`
};

namespace {

// A fixed table, as the early exit runs when the heap is exhausted. A run writes three CSV
// files; a writer that finds no free mark still writes whole records, and only the early
// exit does not cut its file.
constexpr std::size_t kMarks = 16;
CsvFileMark marks[kMarks];
std::mutex marks_mu;

CsvFileMark* ClaimMark(int fd, std::int64_t whole) {
  std::lock_guard lock(marks_mu);
  for (CsvFileMark& m : marks) {
    if (m.claimed) continue;
    m.claimed = true;
    std::lock_guard file(m.mu);
    m.fd = fd;
    m.whole = whole;
    return &m;
  }
  return nullptr;
}

}  // namespace

void CutOutputsToWholeRecords() {
  for (CsvFileMark& m : marks) {
    m.mu.lock();  // never unlocked: no write reaches the file after this
    if (m.fd >= 0) (void)::ftruncate(m.fd, m.whole);
  }
}

CsvWriter::CsvWriter(int fd, bool owns_fd, std::string name)
    : fd_(fd),
      owns_fd_(owns_fd),
      name_(std::move(name)),
      buf_(std::make_unique_for_overwrite<char[]>(2 * kBufferSize)),
      cap_(2 * kBufferSize) {
  struct stat st;
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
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
  {
    std::lock_guard file(mark_->mu);
    mark_->fd = -1;
  }
  std::lock_guard lock(marks_mu);
  mark_->claimed = false;
  mark_ = nullptr;
}

std::unique_ptr<CsvWriter> CsvWriter::Create(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = OsErrorText("open", path, errno);
    return nullptr;
  }
  return std::make_unique<CsvWriter>(fd, true, path);
}

void CsvWriter::Grow(std::size_t need) {
  const std::size_t cap = std::max(need, 2 * cap_);
  auto bigger = std::make_unique_for_overwrite<char[]>(cap);
  std::memcpy(bigger.get(), buf_.get(), n_);
  buf_ = std::move(bigger);
  cap_ = cap;
}

void CsvWriter::Out(const char* p, std::size_t n) {
  if (sink_ != nullptr) {
    sink_->append(p, n);
    return;
  }
  if (mark_ != nullptr) mark_->mu.lock();
  err_ = capture::WriteFully(fd_, p, n);
  if (err_ == 0) {
    whole_ += static_cast<std::int64_t>(n);
  } else if (regular_) {
    // Part of the records may have gone in before the failure: none of them counts.
    (void)::ftruncate(fd_, whole_);
  }
  if (mark_ != nullptr) {
    mark_->whole = whole_;
    mark_->mu.unlock();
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

// ---- rows ----

namespace {

template <typename Int>
std::string_view Decimal(char (&buf)[24], Int v) {
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return {buf, static_cast<std::size_t>(r.ptr - buf)};
}

// Hands the row's cells, formatted into buffers of its own, to `use`.
template <typename Use>
void WithFlowCells(const SaveFlow& r, Use&& use) {
  char id[24], skipped[24], start[kCsvTimeMax], end[kCsvTimeMax], delta[kCsvTimeMax];
  const std::string tuple = r.FiveTuple ? r.FiveTuple->String() : std::string();
  std::string_view dns_name, dns_delta, dns_candidates;
  if (r.Dns != nullptr) {
    dns_name = csvSafe(r.Dns->Name);
    dns_delta = {delta, static_cast<std::size_t>(FormatCsvTime(delta, r.Dns->Delta) - delta)};
    dns_candidates = csvSafe(r.Dns->Candidates);
  }
  // The array's size is the count of the cells listed, not a number written beside them.
  const auto cells =
      std::to_array<std::string_view>({Decimal(id, r.FlowId),
                                       tuple,
                                       {start, static_cast<std::size_t>(FormatCsvTime(start, r.StartTime) - start)},
                                       {end, static_cast<std::size_t>(FormatCsvTime(end, r.EndTime) - end)},
                                       csvSafe(r.SNI),
                                       csvSafe(r.ALPN),
                                       dns_name,
                                       dns_delta,
                                       dns_candidates,
                                       csvSafe(r.Reason),
                                       Decimal(skipped, r.ImplausibleTsSkipped)});
  static_assert(cells.size() == kMergedFlowsColumns.size(), "one cell per merged-flows column");
  use(std::span<const std::string_view>(cells));
}

template <typename Use>
void WithDnsObsCells(const SaveDnsObs& r, Use&& use) {
  char ts[kCsvTimeMax];
  const auto cells = std::to_array<std::string_view>(
      {csvSafe(r.IP), csvSafe(r.CanonicalName), {ts, static_cast<std::size_t>(FormatCsvTime(ts, r.AnswerTime) - ts)}});
  static_assert(cells.size() == kDnsObsColumns.size(), "one cell per DNS observations column");
  use(std::span<const std::string_view>(cells));
}

// Writes one record whose cells need no quoting: each of `cells` puts its cell's text at
// the position it is given and returns the end. Commas go between the cells and a line feed
// after the last.
template <std::size_t Columns, typename... Cell>
char* PutRecord(char* out, Cell&&... cells) {
  static_assert(sizeof...(Cell) == Columns, "one cell per column");
  ((out = cells(out), *out++ = ','), ...);
  out[-1] = '\n';
  return out;
}

}  // namespace

void SaveFlow::WriteTo(CsvWriter& w) const {
  WithFlowCells(*this, [&](std::span<const std::string_view> cells) { w.WriteRow(cells); });
}

char* SavePacket::Format(char* out) const {
  return PutRecord<kPacketsColumns.size()>(
      out, [&](char* at) { return std::to_chars(at, at + 20, FlowId).ptr; },
      [&](char* at) { return std::to_chars(at, at + 20, PacketLength).ptr; },
      [&](char* at) { return FormatCsvTime(at, Timestamp); },
      [&](char* at) { return std::to_chars(at, at + 3, static_cast<unsigned>(Direction)).ptr; });
}

void SaveDnsObs::WriteTo(CsvWriter& w) const {
  WithDnsObsCells(*this, [&](std::span<const std::string_view> cells) { w.WriteRow(cells); });
}

}  // namespace commons
