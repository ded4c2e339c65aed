#include "commons/whole_records.h"

#include <unistd.h>

#include <cstddef>

namespace commons {

namespace {

// A fixed table, as the early exit runs when the heap is exhausted. A run writes three CSV
// files; a writer that finds no free mark still writes whole records, and only the early
// exit does not cut its file.
constexpr std::size_t kMarks = 16;
CsvFileMark marks[kMarks];
base::Mutex marks_mu;

}  // namespace

CsvFileMark* ClaimMark(int fd, std::int64_t whole) {
  base::MutexLock lock(marks_mu);
  for (CsvFileMark& m : marks) {
    if (m.claimed) continue;
    m.claimed = true;
    base::MutexLock file(m.mu);
    m.fd = fd;
    m.whole = whole;
    return &m;
  }
  return nullptr;
}

void ReleaseMark(CsvFileMark* mark) {
  {
    base::MutexLock file(mark->mu);
    mark->fd = -1;
  }
  base::MutexLock lock(marks_mu);
  mark->claimed = false;
}

void CutOutputsToWholeRecords() {
  for (CsvFileMark& m : marks) {
    m.mu.lock();  // never unlocked: no write reaches the file after this
    if (m.fd >= 0) (void)::ftruncate(m.fd, m.whole);
  }
}

}  // namespace commons
