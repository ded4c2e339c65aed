#include "core/output_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/os_error.h"
#include "capture/signatures.h"
#include "core/diagnostics.h"
#include "core/file_identity.h"

namespace core {

namespace {

// True when `id`, a regular file found at `path`, begins like a capture. An output's descriptor
// is open for writing only: the name is opened again for reading, and its answer counts only
// when it still leads to the same file. A file this process may not read cannot be told apart
// and counts as none.
bool HoldsCapture(const std::string& path, const FileIdentity& id) {
  if (!id.regular) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint8_t head[4];
  const ssize_t n = FileIdentity::OfFd(fd).Same(id) ? ::pread(fd, head, sizeof head, 0) : -1;
  ::close(fd);
  return n > 0 && capture::StartsWithCapture(std::span<const std::uint8_t>(head, static_cast<std::size_t>(n)));
}

// The temporary name of the diagnostics document loses whatever regular file stands at the name
// itself (it is removed first); a symbolic link there is removed, and its target stays as it is.
bool NameHoldsCapture(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && HoldsCapture(path, FileIdentity::Of(st));
}

// An output as the checks see it.
struct NamedOutput {
  std::string path;
  std::string note;  // appended to the path in the message
  FileIdentity id;
  bool existed;    // was there before this run: checked for a capture of its own
  bool name_only;  // the diagnostics' temporary name: removed, never written through
};

std::string TemporaryNote(const std::string& diagnostics) { return " (temporary file of " + diagnostics + ")"; }

// The line that stops the run when an output is the capture, two outputs are one file or an
// output that was there before holds a capture; empty when none is.
std::string FirstClash(const std::vector<NamedOutput>& outputs, const FileIdentity& capture,
                       const std::string& capture_path) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const NamedOutput& out = outputs[i];
    if (out.id.Same(capture)) return "Output is the capture file: " + out.path + out.note + " and " + capture_path;
    for (std::size_t k = 0; k < i; ++k) {
      if (out.id.Same(outputs[k].id)) {
        return "Two outputs are the same file: " + outputs[k].path + outputs[k].note + " and " + out.path + out.note;
      }
    }
  }
  // Two captures given by mistake, the second where an output belongs: the CSV files would
  // truncate it, the diagnostics document would replace it.
  for (const NamedOutput& out : outputs) {
    if (out.existed && (out.name_only ? NameHoldsCapture(out.path) : HoldsCapture(out.path, out.id))) {
      return "Output is a capture file: " + out.path + out.note;
    }
  }
  return {};
}

// True for "/dev", "/proc" and the paths below them, /dev/shm aside.
bool InSystemFolder(std::string_view path) {
  const auto under = [&](std::string_view folder) {
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
  };
  return (under("/dev") || under("/proc")) && !under("/dev/shm");
}

}  // namespace

bool CanNameFilesAfter(const std::string& flows_path) {
  struct stat st;
  if (::stat(flows_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  // The derived files land in the folder of the name as given; where that folder really is
  // decides ("../../dev/x", a link to /dev). A folder that cannot be resolved fails the open
  // later; until then the name as written is judged.
  const std::size_t slash = flows_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : flows_path.substr(0, slash);
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) != nullptr) return !InSystemFolder(resolved);
  return !InSystemFolder(flows_path);
}

OutputFiles::~OutputFiles() {
  for (Output& out : csv_) {
    if (out.fd >= 0) ::close(out.fd);
  }
}

bool OutputFiles::OpenOne(Output& out) {
  std::string name = out.path;
  int err = ELOOP;
  for (int hops = 0; hops < 40; ++hops) {
    // A new file is made with O_EXCL, so that this run knows it made it and can remove it
    // again when the check stops the run.
    out.fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out.fd >= 0) {
      out.created = true;
      out.created_as = name;
      return true;
    }
    if (errno != EEXIST) {
      err = errno;
      break;
    }
    // An existing output is opened without truncating it; a FIFO is not waited on here.
    out.fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (out.fd >= 0) {
      ::fcntl(out.fd, F_SETFL, ::fcntl(out.fd, F_GETFL) & ~O_NONBLOCK);
      return true;
    }
    if (errno == ENXIO) {
      out.wait_reader = true;
      return true;
    }
    if (errno != ENOENT) {
      err = errno;
      break;
    }
    // A symbolic link to nothing: writing through it creates its target, so that is the
    // file to create. (Without a link there, the name went away meanwhile; try it again.)
    char target[PATH_MAX];
    const ssize_t n = ::readlink(name.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(n));
    const std::size_t slash = name.rfind('/');
    name = link[0] == '/' || slash == std::string::npos ? link : name.substr(0, slash + 1) + link;
  }
  out.error = capture::OsErrorText("open", out.path, err);
  return false;
}

std::string OutputFiles::Check(int capture_fd, const std::string& capture_path, const std::string& diagnostics) const {
  // In the order of the command line, so that a message names the outputs in that order.
  std::vector<NamedOutput> outputs;
  for (Csv which : {kFlows, kPackets, kDnsObs}) {
    const Output& out = csv_[which];
    if (out.fd >= 0) outputs.push_back({out.path, "", FileIdentity::OfFd(out.fd), !out.created, false});
  }
  // The document replaces the file its path leads to, through a temporary file beside that
  // file. (A path that cannot be followed fails when the document is written; its own name
  // stands in here.)
  DiagnosticsTarget target;
  FindDiagnosticsTarget(diagnostics, target);
  outputs.push_back({diagnostics, "", FileIdentity::OfName(AT_FDCWD, diagnostics), true, false});
  if (!target.direct) {
    const std::string tmp = (target.file.empty() ? diagnostics : target.file) + ".tmp";
    outputs.push_back({tmp, TemporaryNote(diagnostics), FileIdentity::OfName(AT_FDCWD, tmp), true, true});
  }
  return FirstClash(outputs, FileIdentity::OfFd(capture_fd), capture_path);
}

std::string OutputFiles::CheckDiagnosticsTarget(const DiagnosticsTarget& target, const FileIdentity& file,
                                                const FileIdentity& temporary) const {
  std::vector<NamedOutput> outputs;
  for (Csv which : {kFlows, kPackets, kDnsObs}) outputs.push_back({csv_[which].path, "", csv_[which].id, false, false});
  outputs.push_back({diagnostics_, "", file, false, false});
  outputs.push_back({target.Temporary(), TemporaryNote(diagnostics_), temporary, false, true});
  if (std::string stop = FirstClash(outputs, FileIdentity::OfFd(capture_fd_), capture_path_); !stop.empty()) {
    return stop;
  }
  // The file the start-up emptied or removed holds a capture only if the path leads elsewhere
  // now.
  if (HoldsCapture(target.file, file)) return "Output is a capture file: " + diagnostics_;
  if (NameHoldsCapture(target.Temporary()))
    return "Output is a capture file: " + target.Temporary() + TemporaryNote(diagnostics_);
  return {};
}

void OutputFiles::Abandon() {
  for (Output& out : csv_) {
    if (out.fd >= 0) ::close(out.fd);
    out.fd = -1;
    if (out.created) ::unlink(out.created_as.c_str());
    out.created = false;
  }
}

std::string OutputFiles::Open(int capture_fd, const std::string& capture_path, const Paths& paths) {
  capture_fd_ = capture_fd;
  capture_path_ = capture_path;
  diagnostics_ = paths.diagnostics;
  csv_[kDnsObs].path = paths.dns_obs;
  csv_[kPackets].path = paths.packets;
  csv_[kFlows].path = paths.flows;
  for (Output& out : csv_) {
    if (!OpenOne(out)) break;
  }
  std::string stop = Check(capture_fd, capture_path, paths.diagnostics);
  if (!stop.empty()) Abandon();
  return stop;
}

std::string OutputFiles::AwaitReaders(StopSignals* signals, bool& stopped) {
  stopped = false;
  bool reopened = false;
  for (Output& out : csv_) {
    if (!out.error.empty()) break;  // the outputs after it were never opened
    if (!out.wait_reader) continue;
    int err = 0;
    const int fd = OpenForWriteWaitingForReader(out.path, signals, err, stopped);
    if (stopped) {
      Abandon();
      return {};
    }
    out.wait_reader = false;
    out.fd = fd;
    if (out.fd < 0) {
      out.error = capture::OsErrorText("open", out.path, err);
      break;
    }
    reopened = true;
  }
  if (!reopened) return {};
  // The name was opened again: what it leads to now is checked like every other output.
  std::string stop = Check(capture_fd_, capture_path_, diagnostics_);
  if (!stop.empty()) Abandon();
  return stop;
}

bool OutputFiles::Truncate(Csv& failed, std::string& error) {
  for (int i = 0; i < kCsvCount; ++i) {
    Output& out = csv_[i];
    failed = static_cast<Csv>(i);
    if (out.fd < 0) {
      error = out.error;
      return false;
    }
    if (!out.created && FileIdentity::OfFd(out.fd).regular && ::ftruncate(out.fd, 0) != 0) {
      error = capture::OsErrorText("truncate", out.path, errno);
      return false;
    }
  }
  return true;
}

std::unique_ptr<commons::CsvWriter> OutputFiles::TakeWriter(Csv which) {
  Output& out = csv_[which];
  out.id = FileIdentity::OfFd(out.fd);
  auto w = std::make_unique<commons::CsvWriter>(out.fd, true, out.path);
  out.fd = -1;
  return w;
}

}  // namespace core
