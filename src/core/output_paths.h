// The run's output files, opened at start-up so that none of them overwrites the capture,
// another output or a capture given by mistake.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "commons/output_rows.h"
#include "core/diagnostics.h"
#include "core/file_identity.h"
#include "core/stop_signals.h"

namespace core {

// The CSV outputs are opened first, in the order they are created (DNS observations, packets,
// merged flows; mode 0644), creating the missing ones and truncating none. The open files are
// then compared by device and inode with the capture and with each other, and with the file
// the diagnostics document replaces (the one its path leads to, through symbolic links) and
// the temporary file beside it: those two are not written through, but the rename and the
// removal of the temporary name would still take another output's or the capture's name away.
// Only regular files count: /dev/null, a FIFO or another device may be shared. Comparing open
// files rather than names sees through every spelling: symbolic links in the folders, bind
// mounts, /proc/self/fd/N.
// True when files may be named after `flows_path` by appending to its name, as the DNS
// observations and diagnostics paths are when not given: `flows_path` is a regular file, a
// directory (whose open fails later with its own message), or a name not taken yet, and the
// folder it lies in is not /dev or /proc or below them. A device, a FIFO or a socket, or any
// name there (/dev/stdout, /proc/self/fd/1, also when it leads to a regular file), would have
// the derived files made beside it, where no one looks for them (as root, /dev/stdout.dns_obs.csv).
// /dev/shm is a folder of ordinary files and counts as any other. Decided by the path alone,
// before anything is opened.
bool CanNameFilesAfter(const std::string& flows_path);

class OutputFiles {
 public:
  enum Csv { kDnsObs, kPackets, kFlows, kCsvCount };  // in the order they are created

  struct Paths {
    std::string flows, packets, dns_obs, diagnostics;
  };

  OutputFiles() = default;
  ~OutputFiles();
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;

  // Opens the CSV outputs and checks them; the capture is open as `capture_fd`. Returns the
  // line that stops the run when an output is the capture ("Output is the capture file: x and
  // in.pcap"), two outputs are one file ("Two outputs are the same file: x and y") or an
  // output path holds a capture of its own ("Output is a capture file: x"); the outputs are
  // then closed, nothing was truncated and the files this call created are removed again.
  // Returns empty otherwise, also when a CSV output cannot be opened: the outputs after it
  // are not tried, and Truncate reports it.
  std::string Open(int capture_fd, const std::string& capture_path, const Paths& paths);

  // Opens the FIFOs that had no reader during the check, in the order they are created, each
  // waiting for its reader, and then checks every output again: a name opened again may lead
  // elsewhere now. Returns the stop line as Open does. When a stop signal ends a wait
  // (`stopped`), the outputs are closed and the files Open created are removed again, as
  // nothing has been written. With no `signals`, nothing ends a wait.
  std::string AwaitReaders(StopSignals* signals, bool& stopped);

  // Empties the open CSV files in the order they are created (after AwaitReaders). Returns
  // false at the first output that could not be opened or emptied, with its index and the
  // operating system's error ("open /x/y: permission denied"); the outputs before it stay
  // emptied.
  bool Truncate(Csv& failed, std::string& error);

  // A writer that takes over the descriptor of `which` (after Truncate succeeded).
  std::unique_ptr<commons::CsvWriter> TakeWriter(Csv which);

  // At the end of the run, before the diagnostics document is written: `file` is the file its
  // path leads to now (`target`) and `temporary` what stands at the temporary name beside it,
  // as the writer found them. Returns the stop line as Open does when either is the capture or
  // a CSV output (as the writers took them over), or holds a capture; empty otherwise. A link
  // re-pointed during the run is caught here.
  std::string CheckDiagnosticsTarget(const DiagnosticsTarget& target, const FileIdentity& file,
                                     const FileIdentity& temporary) const;

  // Closes the outputs and removes the files that Open created: the run stops before it has
  // emptied any of them.
  void Abandon();

 private:
  struct Output {
    std::string path;
    int fd = -1;
    bool created = false;      // made by Open, under `created_as`
    bool wait_reader = false;  // a FIFO with no reader yet: opened by AwaitReaders
    std::string created_as;
    std::string error;
    FileIdentity id;  // the file the writer took over
  };
  bool OpenOne(Output& out);
  std::string Check(int capture_fd, const std::string& capture_path, const std::string& diagnostics) const;

  std::array<Output, kCsvCount> csv_;
  int capture_fd_ = -1;
  std::string capture_path_;
  std::string diagnostics_;
};

}  // namespace core
