// The whole-record marks of the CSV files being written: the length of each regular file's
// whole records, kept where an early exit finds it, and the cut back to them.
#pragma once

#include <cstdint>

#include "base/thread_annotations.h"

namespace commons {

// The length of the whole records of a regular file that a writer is writing, where the early
// exit finds it. Writes to the file happen under `mu`, so the exit can wait for one in progress.
struct CsvFileMark {
  base::Mutex mu;
  int fd GUARDED_BY(mu) = -1;  // -1 while no writer uses the mark
  std::int64_t whole GUARDED_BY(mu) = 0;
  bool claimed = false;  // under the table's own mutex (whole_records.cc)
};

// A free mark for the regular file `fd`, whose whole records are `whole` bytes long now; null
// when every mark is taken (the file is then still written in whole records, but an early exit
// does not cut it).
CsvFileMark* ClaimMark(int fd, std::int64_t whole);
// Gives `mark` back: no early exit cuts its file from now on.
void ReleaseMark(CsvFileMark* mark);

// For the paths that end the process early (running out of memory): cuts every regular file
// that a CsvWriter is writing back to its last whole record, waiting for a write in progress,
// and keeps any writer from writing to it again. Takes no memory from the heap. The process
// must end right after.
void CutOutputsToWholeRecords() NO_THREAD_SAFETY_ANALYSIS;

}  // namespace commons
