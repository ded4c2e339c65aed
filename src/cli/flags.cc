#include "cli/flags.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "cli/literals.h"

namespace cli {

namespace {

constexpr std::string_view kPacketsName = "min-flow-packets";
constexpr std::string_view kDurationName = "min-flow-duration-seconds";
// A dropped flow takes its packet rows with it, whichever minimum it missed.
constexpr std::string_view kPacketsHelp = "drop flows with fewer than this many packets, with their packet rows";
constexpr std::string_view kDurationHelp = "drop flows shorter than this duration in seconds, with their packet rows";

// Options that are switched on by their name alone. Each is one entry here: the parser, the
// check for options after the file names and the summary all read this table.
struct BoolOption {
  std::string_view name;
  std::string_view help;
  bool Options::*field;
};
constexpr BoolOption kBoolOptions[] = {
    {"all-quic-versions",
     "also name QUIC flows from the client Initials of QUIC version 2 and the IETF drafts 23 to 34",
     &Options::all_quic_versions},
    {"dns-names", "fill DNSName, DNSDelta and DNSCandidates from the DNS answers each flow's client received",
     &Options::dns_names},
};

const BoolOption* FindBoolOption(std::string_view name) {
  for (const BoolOption& o : kBoolOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The spellings Go-style tools accept for a boolean; anything else is not a boolean.
bool ParseBoolText(std::string_view text, bool* value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    *value = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    *value = false;
    return true;
  }
  return false;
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
  if (bare == kPacketsName || bare == kDurationName || FindBoolOption(bare) != nullptr) {
    return arg.substr(0, dashes + bare.size());
  }
  return {};
}

ParseResult Fail(ParseResult r, std::string message) {
  r.status = ParseStatus::kError;
  r.message = std::move(message);
  return r;
}

void AppendEntry(std::string& out, std::string_view name, std::string_view kind, std::string_view help,
                 const std::string* default_text) {
  out += "  -";
  out += name;
  if (!kind.empty()) {
    out += ' ';
    out += kind;
  }
  out += "\n    \t";
  out += help;
  if (default_text != nullptr) {
    out += " (default ";
    out += *default_text;
    out += ')';
  }
  out += '\n';
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args, const Options& defaults) {
  ParseResult r;
  r.options = defaults;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++next;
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

    if (const BoolOption* b = FindBoolOption(name)) {
      // Never the next argument: "-name file" must leave the file a file.
      bool v = true;
      if (has_value && !ParseBoolText(value, &v)) {
        std::string m = "invalid boolean value ";
        m += QuoteText(value);
        m += " for -";
        m += name;
        m += ": parse error";
        return Fail(std::move(r), std::move(m));
      }
      r.options.*(b->field) = v;
      continue;
    }
    const bool is_packets = name == kPacketsName;
    const bool is_duration = name == kDurationName;
    if (!is_packets && !is_duration) {
      if (name == "h" || name == "help") {
        r.status = ParseStatus::kHelp;
        return r;
      }
      return Fail(std::move(r), "flag provided but not defined: -" + std::string(name));
    }
    // Without "=", the next argument is the value whatever it looks like (so "-5" works).
    if (!has_value && next < args.size()) {
      value = args[next++];
      has_value = true;
    }
    if (!has_value) return Fail(std::move(r), "flag needs an argument: -" + std::string(name));

    if (is_packets) {
      const IntLiteral v = ParseIntLiteral(value);
      if (v.error != LiteralError::kNone) return Fail(std::move(r), InvalidValue(value, name, v.error));
      r.options.min_flow_packets = v.value;
    } else {
      const FloatLiteral v = ParseFloatLiteral(value);
      if (v.error != LiteralError::kNone) return Fail(std::move(r), InvalidValue(value, name, v.error));
      r.options.min_flow_duration_seconds = v.value;
    }
  }
  r.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  // The capture path itself may be anything (after "--" even "--help"); what follows it is
  // output paths, where an option is far more likely a slip than a file name.
  for (std::size_t i = 1; i < r.positional.size(); ++i) {
    const std::string_view spelling = OwnOptionSpelling(r.positional[i]);
    if (spelling.empty()) continue;
    r.status = ParseStatus::kMisplaced;
    r.message = "flag provided after the file names: ";
    r.message += spelling;
    r.message += "; options go before <pcap>";
    return r;
  }
  return r;
}

std::string OptionSummary(std::string_view program, const Options& defaults) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  // Entries in name order; a zero (or false) default is not shown.
  struct Entry {
    std::string_view name, kind, help;
    std::optional<std::string> default_text;
  };
  std::vector<Entry> entries;
  const std::string duration_default = FormatFloat(defaults.min_flow_duration_seconds);
  entries.push_back({kDurationName, "float", kDurationHelp,
                     duration_default == "0" ? std::nullopt : std::optional<std::string>(duration_default)});
  entries.push_back({kPacketsName, "int", kPacketsHelp,
                     defaults.min_flow_packets == 0
                         ? std::nullopt
                         : std::optional<std::string>(std::to_string(defaults.min_flow_packets))});
  for (const BoolOption& b : kBoolOptions) {
    // A boolean shows no kind word: it takes no value of its own.
    entries.push_back({b.name, {}, b.help, defaults.*(b.field) ? std::optional<std::string>("true") : std::nullopt});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  for (const Entry& e : entries) AppendEntry(out, e.name, e.kind, e.help, e.default_text ? &*e.default_text : nullptr);
  return out;
}

std::string UsageLines() {
  return "Usage: flowsift [--min-flow-packets N] [--min-flow-duration-seconds S] <pcap> <flows.csv> "
         "<packets.csv> [dns_obs.csv] [diagnostics.json]\n"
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

}  // namespace cli
