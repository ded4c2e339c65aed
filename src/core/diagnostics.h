// The diagnostics JSON: the run's counters, capture span and per-flow SNI outcomes.
#pragma once

#include <string>
#include <string_view>

#include "commons/ts_sanity.h"
#include "core/version.h"

namespace core {

// The document text (indented JSON, no final line feed). Sorts `diag.FlowPathology` by flow
// id (stable). `generated` is the wall-clock time.
std::string EncodeDiagnostics(commons::SessionDiagnostics& diag, commons::Instant generated);

// Writes the document to a new file `path` + ".tmp" (mode 0644; whatever stood at that name
// is removed first) and renames it over `path`, so a reader never sees a half-written
// document at `path`. A character device or FIFO at `path` is written to directly. Given no
// record, writes that of a fresh one started now. Returns the operating system's error as
// text, empty on success; on failure the temporary file it created is removed again.
std::string WriteDiagnostics(commons::SessionDiagnostics* diag, const std::string& path);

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
