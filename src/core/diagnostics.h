// The diagnostics JSON: the run's counters, capture span and per-flow SNI outcomes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commons/session_diagnostics.h"
#include "core/file_identity.h"
#include "core/stop_signals.h"
#include "core/version.h"

namespace core {

// The document text (indented JSON, no final line feed). Sorts `diag.FlowPathology` by flow
// id (stable). `generated` is the wall-clock time.
std::string EncodeDiagnostics(commons::SessionDiagnostics& diag, commons::Instant generated);

// Where the document goes. A symbolic link at the path stays a link: the file its chain of links
// ends in (which may not exist yet) is the one replaced. A path that leads to something other
// than a regular file or a folder (a FIFO, a terminal, another device) is written to directly.
struct DiagnosticsTarget {
  std::string file;  // the file replaced: the path with its links followed; empty with `direct`
  bool direct = false;
  std::string Temporary() const { return file + ".tmp"; }
};
// Fails on a loop of links, and when the names the links hold do not lead to the file the path
// reaches (a link of /proc/self/fd to a file that was removed), with an error as text.
std::string FindDiagnosticsTarget(const std::string& path, DiagnosticsTarget& target);

// Says why the document must not replace `file`, the file the path leads to (`target`), nor
// take the temporary name beside it, where `temporary` stands: empty when it may.
using DiagnosticsGuard = std::function<std::string(const DiagnosticsTarget& target, const FileIdentity& file,
                                                   const FileIdentity& temporary)>;

// Writes the document to a new file beside the target, its name followed by ".tmp" (mode 0644;
// whatever stood at that name is removed first, a link there is not followed), and renames it
// over the target, so that a reader never sees a half-written document there. Given no record,
// writes that of a fresh one started now. Returns the operating system's error as text, empty
// on success; on failure the temporary file is removed again.
// The folder of the target is held open from the moment the path has been followed: the
// temporary file is made and renamed in that folder, whatever the path, or a link on the way
// to the folder, leads to meanwhile. With a `guard`, the target and the temporary name, as found
// in that folder, are shown to it before either is touched and again before the rename; when it
// refuses, its answer is returned and no file is touched (a temporary file already written is
// removed). A FIFO or device that turns out, once open, to be a regular file is not written.
// With `signals`, the document is put in place only while no stop signal has come, and that
// step settles the run (StopSignals::Settle); when one has come first, nothing is left behind
// and the result is empty: the caller tells the two apart by Settle. A second signal that ends
// the process while the temporary file is written removes it.
std::string WriteDiagnostics(commons::SessionDiagnostics* diag, const std::string& path, StopSignals* signals = nullptr,
                             const DiagnosticsGuard& guard = {});

// RFC 3339 UTC text to the second ("0001-01-01T00:00:00Z" for the zero instant).
std::string JsonTimeText(commons::Instant t);
// A JSON string literal with the escapes of the document (HTML-safe, \ufffd for bytes
// that are not valid UTF-8).
void AppendJsonString(std::string& out, std::string_view s);
// Shortest round-trip text of a float: fixed notation, exponent form below 1e-6 and from 1e21.
void AppendJsonFloat(std::string& out, double v);

// Current wall-clock time.
commons::Instant NowInstant();

}  // namespace core
