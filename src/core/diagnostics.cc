#include "core/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "commons/output_rows.h"
#include "commons/text.h"

namespace core {

commons::Instant NowInstant() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string JsonTimeText(commons::Instant t) {
  if (t == commons::kZeroInstant) return "0001-01-01T00:00:00Z";
  // Whole seconds, rounded down so that a fraction is dropped also before 1970.
  std::int64_t secs = t / capture::kSecond;
  if (t % capture::kSecond < 0) --secs;
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  return buf;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Other controls; and "<", ">" and "&" so that the document can be embedded in
          // HTML without changing meaning.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u";
            commons::AppendHex(out, c, 4);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::int32_t cp;
    const std::size_t n = commons::DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (cp == 0x2028 || cp == 0x2029) {
      out += "\\u";
      commons::AppendHex(out, static_cast<std::uint32_t>(cp), 4);
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out.push_back('"');
}

void AppendJsonFloat(std::string& out, double v) {
  char buf[64];
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    // "e-07" is written "e-7": the exponent carries no leading zero.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  if (a >= 1e16) {
    // Beyond 2^53 every double is a whole number, and the fixed form would spell out all of
    // its exact digits; the shortest form keeps only the digits that tell it apart and writes
    // zeros for the rest (7.3066304958267130e19 as 73066304958267130000).
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* e = std::find(buf, r.ptr, 'e');
    int exp = 0;
    std::from_chars(e + 1 + (e[1] == '+'), r.ptr, exp);
    int digits = 0;
    for (const char* p = buf; p < e; ++p) {
      if (*p == '-' || *p == '.') {
        if (*p == '-') out.push_back('-');
        continue;
      }
      out.push_back(*p);
      ++digits;
    }
    out.append(static_cast<std::size_t>(exp + 1 - digits), '0');
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

namespace {

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Key(std::string& out, int indent, const char* key) {
  out.append(static_cast<std::size_t>(indent), ' ');
  AppendJsonString(out, key);
  out += ": ";
}

}  // namespace

std::string EncodeDiagnostics(commons::SessionDiagnostics& diag, commons::Instant generated) {
  auto& pathology = diag.FlowPathology;
  std::stable_sort(pathology.begin(), pathology.end(),
                   [](const auto& a, const auto& b) { return a.FlowID < b.FlowID; });

  std::string out = "{\n";
  const auto str = [&](const char* k, const std::string& v) {
    Key(out, 2, k);
    AppendJsonString(out, v);
    out += ",\n";
  };
  const auto u64 = [&](const char* k, std::uint64_t v) {
    Key(out, 2, k);
    AppendUint(out, v);
    out += ",\n";
  };
  str("session_start_utc", JsonTimeText(diag.SessionStartUTC));
  str("session_end_utc", JsonTimeText(diag.SessionEndUTC));
  str("generated_utc", JsonTimeText(generated));
  Key(out, 2, "capture_span_from_plausible_packets_s");
  AppendJsonFloat(out, diag.CaptureSpanSeconds());
  out += ",\n";
  u64("n_pcap_records_read", diag.PcapRecordsRead);
  u64("n_skipped_non_ip", diag.SkippedNonIP);
  u64("n_skipped_implausible_ts", diag.SkippedImplausibleTs);
  u64("n_dropped_all_implausible_flows", diag.DroppedAllImplausibleFlows);
  u64("n_dropped_below_min_flow_packets", diag.DroppedBelowMinFlowPackets);
  u64("n_split_on_new_clienthello", diag.SplitOnNewClientHello);
  u64("n_split_on_syn_reuse", diag.SplitOnSynReuse);
  u64("n_split_on_idle_timeout", diag.SplitOnIdleTimeout);
  u64("n_dns_answers_accepted", diag.DnsAnswersAccepted);
  u64("n_dns_answers_rejected_qr", diag.DnsAnswersRejectedQR);
  u64("n_dns_answers_rejected_source", diag.DnsAnswersRejectedSource);
  u64("n_dns_answers_rejected_txnid", diag.DnsAnswersRejectedTxnid);
  Key(out, 2, "n_dns_stale_seconds_hist");
  out += "[\n";
  // Nothing in the run counts stale answers or post-hoc links: the histogram's four slots and
  // the counter are written as zeros, the document's shape kept for its readers.
  out += "    0,\n    0,\n    0,\n    0\n";
  out += "  ],\n";
  u64("n_dns_post_hoc", 0);
  Key(out, 2, "schema_version");
  AppendInt(out, diag.SchemaVersion);
  out += ",\n";
  str("producer_version", kProducerVersion);
  Key(out, 2, "flow_pathology");
  if (pathology.empty()) {
    out += "[]\n";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < pathology.size(); ++i) {
      const auto& e = pathology[i];
      out += "    {\n";
      Key(out, 6, "flow_id");
      AppendInt(out, e.FlowID);
      out += ",\n";
      Key(out, 6, "reason");
      AppendJsonString(out, commons::Text(e.Reason));
      out += ",\n";
      Key(out, 6, "specific_detail");
      AppendJsonString(out, commons::Text(e.SpecificDetail));
      out += ",\n";
      Key(out, 6, "split_reason");
      AppendJsonString(out, commons::Text(e.SplitReason));
      if (!e.Extra.empty()) {
        out += ",\n";
        Key(out, 6, "extra");
        AppendJsonString(out, e.Extra);
      }
      out += "\n    }";
      out += i + 1 < pathology.size() ? ",\n" : "\n";
    }
    out += "  ]\n";
  }
  out += "}";
  return out;
}

std::string FindDiagnosticsTarget(const std::string& path, DiagnosticsTarget& target) {
  target = {};
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    target.direct = true;
    return {};
  }
  std::string name = path;
  for (int hops = 0; hops <= 40; ++hops) {
    struct stat at;
    const bool found = ::lstat(name.c_str(), &at) == 0;
    if (!found || !S_ISLNK(at.st_mode)) {
      // The name must lead to the file the path leads to: a link of /proc/self/fd to a file that
      // was removed reads as the removed name followed by " (deleted)".
      if (exists && (!found || at.st_dev != st.st_dev || at.st_ino != st.st_ino)) {
        return commons::OsErrorText("follow", path, ENOENT);
      }
      target.file = name;
      return {};
    }
    char link[PATH_MAX];
    const ssize_t n = ::readlink(name.c_str(), link, sizeof link - 1);
    if (n <= 0) return commons::OsErrorText("follow", path, n < 0 ? errno : ENOENT);
    const std::string to(link, static_cast<std::size_t>(n));
    const std::size_t slash = name.rfind('/');
    name = to[0] == '/' || slash == std::string::npos ? to : name.substr(0, slash + 1) + to;
  }
  return commons::OsErrorText("follow", path, ELOOP);
}

namespace {

// Opens the device or FIFO at `path` for writing, neither creating nor truncating it. A FIFO
// without a reader is waited on until one comes, unless a stop signal comes first; then -1 with
// `*stopped` set.
int OpenDirect(const std::string& path, StopSignals* signals, int& err, bool& stopped) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  err = errno;
  if (err != ENXIO) return -1;
  return OpenForWriteWaitingForReader(path, signals, err, stopped);
}

std::string WriteDirect(const std::string& path, const std::string& doc, StopSignals* signals,
                        const DiagnosticsGuard& guard) {
  int err = 0;
  bool stopped = false;
  const int fd = OpenDirect(path, signals, err, stopped);
  if (stopped) return {};
  if (fd < 0) return commons::OsErrorText("open", path, err);
  // The path was looked at before it was opened: a link re-pointed in between at a regular file
  // (the capture, an output) must not have its start overwritten.
  if (const FileIdentity opened = FileIdentity::OfFd(fd); opened.regular) {
    ::close(fd);
    std::string refused = guard ? guard(DiagnosticsTarget{path, false}, opened, FileIdentity{}) : std::string();
    return !refused.empty() ? refused : "open " + path + ": a regular file now, no longer a FIFO or device";
  }
  {
    // What goes into a FIFO or a device cannot be taken back: the run counts as complete once
    // the first byte may have gone.
    StopSignals::Hold hold(signals);
    if (hold.stopped()) {
      ::close(fd);
      return {};
    }
    hold.Settle();
  }
  if (const int e = capture::WriteFully(fd, doc.data(), doc.size()); e != 0) {
    ::close(fd);
    return commons::OsErrorText("write", path, e);
  }
  if (::close(fd) != 0) return commons::OsErrorText("close", path, errno);
  return {};
}

// The folder a file name is looked up in, and the name within it.
struct FolderAndName {
  std::string folder;
  std::string name;
};
FolderAndName SplitName(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  if (slash == std::string::npos) return {".", file};
  return {slash == 0 ? "/" : file.substr(0, slash), file.substr(slash + 1)};
}

// The guard's answer for the target and the temporary name as they stand in `dir` now.
std::string AskGuard(const DiagnosticsGuard& guard, const DiagnosticsTarget& target, int dir, const std::string& name,
                     const std::string& tmp_name) {
  if (!guard) return {};
  return guard(target, FileIdentity::OfName(dir, name), FileIdentity::OfName(dir, tmp_name));
}

}  // namespace

std::string WriteDiagnostics(commons::SessionDiagnostics* diag, const std::string& path, StopSignals* signals,
                             const DiagnosticsGuard& guard) {
  commons::SessionDiagnostics fresh;
  if (diag == nullptr) {
    fresh = commons::NewSessionDiagnostics(NowInstant());
    diag = &fresh;
  }
  // The span is finite for any pair of instants; guard anyway, as JSON has no text for it.
  if (!std::isfinite(diag->CaptureSpanSeconds())) return "json: unsupported value: capture span";
  // The wall clock is read after the record's own times.
  const std::string doc = EncodeDiagnostics(*diag, NowInstant());

  // Renaming a file over a device or a FIFO would replace it (/dev/null for a run as root), and
  // over a symbolic link would replace the link (/dev/stdout).
  DiagnosticsTarget target;
  if (std::string e = FindDiagnosticsTarget(path, target); !e.empty()) return e;
  if (target.direct) return WriteDirect(path, doc, signals, guard);

  // Every name below is looked up in the target's folder, held open here.
  const FolderAndName at = SplitName(target.file);
  const std::string tmp_name = at.name + ".tmp";
  const std::string tmp = target.Temporary();
  const int dir = ::open(at.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return commons::OsErrorText("open", tmp, errno);
  std::string error = AskGuard(guard, target, dir, at.name, tmp_name);
  if (!error.empty()) {
    ::close(dir);
    return error;
  }

  // The temporary file is always a new one: whatever stands at its name (a symbolic link
  // planted there, a file of an earlier run) is removed first, and the file is created so
  // that nothing at that name is followed or reused.
  int fd;
  {
    StopSignals::Hold hold(signals);
    if (hold.stopped()) {
      ::close(dir);
      return {};
    }
    if (::unlinkat(dir, tmp_name.c_str(), 0) != 0 && errno != ENOENT) {
      error = commons::OsErrorText("remove", tmp, errno);
      ::close(dir);
      return error;
    }
    fd = ::openat(dir, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = commons::OsErrorText("open", tmp, errno);
      ::close(dir);
      return error;
    }
    hold.SetLeftover(tmp);
  }
  if (const int e = capture::WriteFully(fd, doc.data(), doc.size()); e != 0) {
    ::close(fd);
    error = commons::OsErrorText("write", tmp, e);
  } else if (::close(fd) != 0) {
    error = commons::OsErrorText("close", tmp, errno);
  }
  // The target is asked about again: the document took a while to write.
  if (error.empty()) error = AskGuard(guard, target, dir, at.name, tmp_name);
  // The rename is the step that makes the run complete: it happens only while no stop signal
  // has come, and a signal cannot come between the two.
  StopSignals::Hold hold(signals);
  if (error.empty() && !hold.stopped()) {
    if (::renameat(dir, tmp_name.c_str(), dir, at.name.c_str()) == 0) {
      hold.SetLeftover({});
      hold.Settle();
      ::close(dir);
      return {};
    }
    error = commons::OsErrorText("rename", tmp + " " + target.file, errno);
  }
  // A document cut short by a full disk or a file-size limit is no use to anyone, and a
  // temporary file left beside the outputs looks like the remains of a run.
  ::unlinkat(dir, tmp_name.c_str(), 0);
  ::close(dir);
  hold.SetLeftover({});
  return error;
}

}  // namespace core
