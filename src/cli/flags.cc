#include "cli/flags.h"

#include <algorithm>

#include "cli/literals.h"
#include "core/output_paths.h"
#include "core/run_notes.h"

namespace cli {

namespace {

// The spellings Go-style tools accept for a boolean; anything else is not a boolean.
LiteralError ParseBoolText(std::string_view text, bool* value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    *value = true;
    return LiteralError::kNone;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    *value = false;
    return LiteralError::kNone;
  }
  return LiteralError::kSyntax;
}

// The two time bounds take the same forms.
LiteralError ReadTime(std::string_view text, capture::Instant& into) {
  const TimeLiteral t = ParseTimeLiteral(text);
  if (t.error == LiteralError::kNone) into = t.value;
  return t.error;
}

// One option: its name, the word that stands for its value in the summary (empty for a switch,
// which takes no value of its own), its help text, how its value is read into the options, and
// the text of a default worth showing (empty: none).
struct OptionSpec {
  std::string_view name;
  std::string_view kind;
  std::string_view help;
  LiteralError (*set)(std::string_view value, Options& o);
  std::string (*default_text)(const Options& o);
};

// In name order, the order of the summary. A dropped flow takes its packet rows with it,
// whichever minimum it missed.
constexpr OptionSpec kOptions[] = {
    {"all-quic-versions", "",
     "also name QUIC flows from the client Initials of QUIC version 2 and the IETF drafts 23 to 34",
     [](std::string_view v, Options& o) { return ParseBoolText(v, &o.all_quic_versions); },
     [](const Options& o) { return o.all_quic_versions ? std::string("true") : std::string(); }},
    {"dns-names", "", "fill DNSName, DNSDelta and DNSCandidates from the DNS answers each flow's client received",
     [](std::string_view v, Options& o) { return ParseBoolText(v, &o.dns_names); },
     [](const Options& o) { return o.dns_names ? std::string("true") : std::string(); }},
    {"flow-stats", "",
     "append each flow's five-tuple parts, duration, and packets, IP bytes, payload bytes and TCP flags per "
     "direction to the flows CSV",
     [](std::string_view v, Options& o) { return ParseBoolText(v, &o.flow_stats); },
     [](const Options& o) { return o.flow_stats ? std::string("true") : std::string(); }},
    {"min-flow-duration-seconds", "float", "drop flows shorter than this duration in seconds, with their packet rows",
     [](std::string_view v, Options& o) {
       const FloatLiteral f = ParseFloatLiteral(v);
       if (f.error != LiteralError::kNone) return f.error;
       if (f.value < 0) return LiteralError::kRange;  // -inf too; NaN is no minimum at all
       o.min_flow_duration_seconds = f.value;
       return LiteralError::kNone;
     },
     [](const Options& o) {
       const std::string text = FormatFloat(o.min_flow_duration_seconds);
       return text == "0" ? std::string() : text;
     }},
    {"min-flow-packets", "int", "drop flows with fewer than this many packets, with their packet rows",
     [](std::string_view v, Options& o) {
       const IntLiteral i = ParseIntLiteral(v);
       if (i.error != LiteralError::kNone) return i.error;
       if (i.value < 0) return LiteralError::kRange;
       o.min_flow_packets = i.value;
       return LiteralError::kNone;
     },
     [](const Options& o) { return o.min_flow_packets == 0 ? std::string() : std::to_string(o.min_flow_packets); }},
    {"timestamp-ceiling", "time",
     "leave out packets captured after this time: a date (2030-01-01), a UTC date-time (2030-01-01T12:00:00Z) "
     "or Unix seconds",
     [](std::string_view v, Options& o) { return ReadTime(v, o.timestamp_ceiling); },
     [](const Options& o) {
       return o.timestamp_ceiling == capture::kZeroInstant ? std::string("24 hours after the run starts")
                                                           : core::TimeText(o.timestamp_ceiling);
     }},
    {"timestamp-floor", "time",
     "leave out packets captured at or before this time: a date (2010-01-01), a UTC date-time "
     "(2010-01-01T12:00:00Z) or Unix seconds",
     [](std::string_view v, Options& o) { return ReadTime(v, o.timestamp_floor); },
     [](const Options& o) { return core::TimeText(o.timestamp_floor); }},
    {"tls-fingerprints", "", "append the JA3 and JA4 fingerprints of each flow's own ClientHello to the flows CSV",
     [](std::string_view v, Options& o) { return ParseBoolText(v, &o.tls_fingerprints); },
     [](const Options& o) { return o.tls_fingerprints ? std::string("true") : std::string(); }},
};

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& spec : kOptions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

const char* LiteralErrorText(LiteralError e) {
  return e == LiteralError::kRange ? "value out of range" : "parse error";
}

std::string InvalidValue(std::string_view value, std::string_view name, LiteralError e) {
  std::string m = "invalid value ";
  m += QuoteText(value);
  m += " for flag -";
  m += name;
  m += ": ";
  m += LiteralErrorText(e);
  return m;
}

// The argument up to its "=" when, read as an option, it would be one of the defined options
// (with any value) or a request for the summary or the version; empty otherwise. What is
// returned is one of a few fixed spellings, so it can be echoed as it is.
std::string_view OwnOptionSpelling(std::string_view arg) {
  if (arg == "-v" || arg == "--version") return arg;
  const std::size_t dashes = arg.starts_with("--") ? 2 : arg.starts_with('-') ? 1 : 0;
  if (dashes == 0) return {};
  const std::string_view name = arg.substr(dashes);
  if (name == "h" || name == "help") return arg;
  const std::string_view bare = name.substr(0, name.find('=', 1));
  if (FindOption(bare) != nullptr) return arg.substr(0, dashes + bare.size());
  return {};
}

// Why the file names `positional` cannot be what was meant, or empty. `dashed_names_ok`: "--"
// came before them, so a name may begin with "-".
std::string RefusedFileName(const std::vector<std::string>& positional, bool dashed_names_ok) {
  // The capture path itself may be anything; the rest are output paths, where an option is
  // far more likely a slip than a file name.
  for (std::size_t i = 1; i < positional.size(); ++i) {
    const std::string& arg = positional[i];
    if (const std::string_view spelling = OwnOptionSpelling(arg); !spelling.empty()) {
      return "flag provided after the file names: " + std::string(spelling) + "; options go before <pcap>";
    }
    if (arg == "-") return "\"-\" names standard input only as <pcap>; /dev/stdout writes an output to standard output";
    if (arg.starts_with('-') && !dashed_names_ok) {
      return "file name looks like a flag: " + QuoteText(arg) +
             "; options go before <pcap>, and -- before <pcap> lets a file name begin with \"-\"";
    }
    if (i == 5) {
      return "too many file names: " + QuoteText(arg) +
             " would be the sixth; the file names are <pcap> <flows.csv> <packets.csv> [dns_obs.csv] "
             "[diagnostics.json]";
    }
  }
  return {};
}

ParseResult Fail(ParseResult r, std::string message) {
  r.status = ParseStatus::kError;
  r.message = std::move(message);
  return r;
}

void AppendEntry(std::string& out, const OptionSpec& spec, const Options& defaults) {
  out += "  -";
  out += spec.name;
  if (!spec.kind.empty()) {
    out += ' ';
    out += spec.kind;
  }
  out += "\n    \t";
  out += spec.help;
  if (const std::string d = spec.default_text(defaults); !d.empty()) {
    out += " (default ";
    out += d;
    out += ')';
  }
  out += '\n';
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args, const Options& defaults) {
  ParseResult r;
  r.options = defaults;
  std::size_t next = 0;
  bool double_dash = false;
  std::string_view ceiling_text;  // as given last, for the message when it is not above the floor
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++next;
        double_dash = true;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(std::move(r), "bad flag syntax: " + arg);
    ++next;

    // The name ends at the first "=" after its first character; the rest is the value.
    bool has_value = false;
    std::string_view value;
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const OptionSpec* spec = FindOption(name);
    if (spec == nullptr) {
      if (name == "h" || name == "help") {
        r.status = ParseStatus::kHelp;
        return r;
      }
      return Fail(std::move(r), "flag provided but not defined: -" + std::string(name));
    }
    // A switch never takes the next argument: "-name file" must leave the file a file.
    if (spec->kind.empty() && !has_value) {
      value = "true";
      has_value = true;
    }
    // Without "=", the next argument is the value whatever it looks like (so "-5" works).
    if (!has_value && next < args.size()) {
      value = args[next++];
      has_value = true;
    }
    if (!has_value) return Fail(std::move(r), "flag needs an argument: -" + std::string(name));
    if (const LiteralError e = spec->set(value, r.options); e != LiteralError::kNone) {
      if (spec->kind.empty()) {
        return Fail(std::move(r),
                    "invalid boolean value " + QuoteText(value) + " for -" + std::string(name) + ": parse error");
      }
      return Fail(std::move(r), InvalidValue(value, name, e));
    }
    if (spec->name == "timestamp-ceiling") ceiling_text = value;
  }
  // Checked once both bounds are known, whichever came first: no capture time would be plausible.
  if (r.options.timestamp_ceiling != capture::kZeroInstant &&
      r.options.timestamp_ceiling <= r.options.timestamp_floor) {
    return Fail(std::move(r), InvalidValue(ceiling_text, "timestamp-ceiling", LiteralError::kRange) +
                                  " (at or before -timestamp-floor " + core::TimeText(r.options.timestamp_floor) + ")");
  }
  r.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  if (std::string why = RefusedFileName(r.positional, double_dash); !why.empty()) {
    r.status = ParseStatus::kRefused;
    r.message = std::move(why);
  }
  return r;
}

std::string OptionSummary(std::string_view program, const Options& defaults) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const OptionSpec& spec : kOptions) AppendEntry(out, spec, defaults);
  return out;
}

std::string UsageLines() {
  return "Usage: flowsift [options] <pcap> <flows.csv> <packets.csv> [dns_obs.csv] [diagnostics.json]\n"
         "       flowsift -h\n"
         "       flowsift --version\n";
}

std::optional<RunPaths> PathsFromPositional(const std::vector<std::string>& positional) {
  if (positional.size() < 3) return std::nullopt;
  RunPaths p;
  p.input_pcap_file = positional[0];
  p.output_flows_path = positional[1];
  p.output_packets_path = positional[2];
  p.dns_obs_path = positional.size() > 3 ? positional[3] : p.output_flows_path + ".dns_obs.csv";
  p.diagnostics_path = positional.size() > 4 ? positional[4] : p.output_flows_path + ".diagnostics.json";
  return p;
}

std::string RefusedDerivedPaths(const std::vector<std::string>& positional) {
  if (positional.size() < 3 || positional.size() >= 5 || core::CanNameFilesAfter(positional[1])) return {};
  const std::string flows = QuoteText(positional[1]);
  if (positional.size() == 3) {
    return "cannot name [dns_obs.csv] and [diagnostics.json] after <flows.csv> " + flows +
           ", which is not a regular file: give both after <packets.csv>";
  }
  return "cannot name [diagnostics.json] after <flows.csv> " + flows +
         ", which is not a regular file: give it after [dns_obs.csv]";
}

}  // namespace cli
