/*
 * Checks ParseOptions against tables of argument lists, each parsed from the same Defaults(), so
 * an untouched field is expected to keep what Defaults() set. Separate tables cover accepted
 * values and positionals, errors and help requests, boolean switches, and the refusals for
 * arguments after the file names; each row's text is streamed into the failure output.
 * OptionSummary is compared byte for byte with a shared expected text, and then searched for
 * fragments from non-default options. PathsFromPositional is checked on how it fills the optional
 * outputs, including from a positional list that ParseOptions returned.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/literals.h"
#include "support/option_summary.h"

namespace cli {
namespace {

using Args = std::vector<std::string>;

// Nanoseconds per second. Instants in these tests count nanoseconds since the epoch, so a
// whole-second time is its Unix seconds times this, and one nanosecond is written as + 1.
constexpr std::int64_t kSec = 1'000'000'000;
// Midnight UTC on 2020-01-01; the literals test maps that date to the same seconds count. It is
// the floor Defaults() sets, so rows that name no floor expect it.
constexpr capture::Instant k2020 = 1577836800 * kSec;
// Midnight UTC on 2010-01-01, used as a floor lowered below the default one.
constexpr capture::Instant k2010 = 1262304000 * kSec;

// The starting options for every parse: 3 packets, 0 seconds and the 2020 floor. The ceiling is
// left as Options starts it, and rows that give no ceiling expect kZeroInstant there.
Options Defaults() {
  Options o;
  o.min_flow_packets = 3;
  o.min_flow_duration_seconds = 0;
  o.timestamp_floor = k2020;
  return o;
}

// One accepted parse: its arguments, then the packets, seconds and positional list expected
// afterwards. floor and ceiling default to what Defaults() leaves, so most rows omit them.
struct OkCase {
  const char* what;
  Args args;
  std::int64_t packets;
  double seconds;
  Args positional;
  capture::Instant floor = k2020;
  // The value expected whenever no ceiling option appears.
  capture::Instant ceiling = capture::kZeroInstant;
};

// Pins down the option syntax. A flag has one or two dashes, and its value comes after = or as the
// next argument, even when that argument starts with a dash. Integers may be hex or octal, the
// last occurrence wins, and only the first -- is consumed.
TEST(ParseOptions, ValuesAndPositionals) {
  // In the ceiling rows, 1577836800.000000001 is k2020 plus one nanosecond. That is just past the
  // default floor, so it is accepted. The 2010 date ceiling is accepted only because the same list
  // also lowers the floor to 0, and that floor comes after the ceiling.
  const OkCase cases[] = {
      {"nothing given keeps the defaults", {}, 3, 0, {}},
      {"two dashes with =", {"--min-flow-packets=5", "a"}, 5, 0, {"a"}},
      {"one dash, value as next argument", {"-min-flow-packets", "5", "a"}, 5, 0, {"a"}},
      {"next argument taken whatever it looks like", {"--min-flow-packets", "-0"}, 0, 0, {}},
      {"hex value", {"--min-flow-packets", "0x10"}, 16, 0, {}},
      {"leading zero is octal", {"--min-flow-packets", "010"}, 8, 0, {}},
      {"last occurrence wins", {"-min-flow-packets=1", "--min-flow-packets", "9"}, 9, 0, {}},
      {"value may hold =", {"-min-flow-duration-seconds=1.5", "x=y"}, 3, 1.5, {"x=y"}},
      {"both options", {"-min-flow-duration-seconds", "0.5", "-min-flow-packets=0", "p"}, 0, 0.5, {"p"}},
      {"inf", {"-min-flow-duration-seconds=inf"}, 3, INFINITY, {}},
      {"-- ends the options and is dropped", {"--", "-min-flow-packets=4", "-x"}, 3, 0, {"-min-flow-packets=4", "-x"}},
      {"only the first -- is dropped", {"--", "--", "a"}, 3, 0, {"--", "a"}},
      {"- alone is positional", {"-", "f"}, 3, 0, {"-", "f"}},
      {"empty argument is positional", {"", "x"}, 3, 0, {"", "x"}},
      {"five file names", {"in.pcap", "f", "p", "d", "j"}, 3, 0, {"in.pcap", "f", "p", "d", "j"}},
      // After "--", file names may begin with "-".
      {"dashed names after --",
       {"--", "-odd.pcap", "-x", "--foo", "---min-flow-packets", "-version"},
       3,
       0,
       {"-odd.pcap", "-x", "--foo", "---min-flow-packets", "-version"}},
      {"the capture path itself may look like an option", {"--", "--help", "f", "p"}, 3, 0, {"--help", "f", "p"}},
      // The floor in each of its forms and option spellings.
      {"floor as a date", {"--timestamp-floor", "2010-01-01", "a"}, 3, 0, {"a"}, k2010},
      {"floor as a date-time", {"--timestamp-floor=2010-01-01T00:00:01Z"}, 3, 0, {}, k2010 + kSec},
      {"floor as Unix seconds", {"-timestamp-floor", "1262304000"}, 3, 0, {}, k2010},
      {"floor with one dash and =", {"-timestamp-floor=0"}, 3, 0, {}, 0},
      // The ceiling in the same forms; it only has to lie after the floor.
      {"ceiling as a date", {"--timestamp-ceiling", "2010-01-01", "-timestamp-floor=0"}, 3, 0, {}, 0, k2010},
      {"ceiling as Unix seconds", {"-timestamp-ceiling=1577836800.000000001"}, 3, 0, {}, k2020, k2020 + 1},
      {"ceiling just after a lowered floor",
       {"-timestamp-floor", "2010-01-01", "--timestamp-ceiling=2010-01-01T00:00:00.000000001Z", "a"},
       3,
       0,
       {"a"},
       k2010,
       k2010 + 1},
  };
  // ASSERT_EQ ends the whole test at the first row that is not kOk. The fields of a failed parse
  // are then never compared.
  for (const auto& c : cases) {
    const ParseResult r = ParseOptions(c.args, Defaults());
    ASSERT_EQ(r.status, ParseStatus::kOk) << c.what << ": " << r.message;
    EXPECT_EQ(r.options.min_flow_packets, c.packets) << c.what;
    // Compared exactly, so the inf row needs a true infinity rather than a large finite number.
    EXPECT_EQ(r.options.min_flow_duration_seconds, c.seconds) << c.what;
    EXPECT_EQ(r.positional, c.positional) << c.what;
    EXPECT_EQ(r.options.timestamp_floor, c.floor) << c.what;
    EXPECT_EQ(r.options.timestamp_ceiling, c.ceiling) << c.what;
  }
  // NaN is kept out of the table because NaN never compares equal, so isnan checks it instead. A
  // bare NaN is accepted here, while the error table refuses -nan.
  const ParseResult nan = ParseOptions({"--min-flow-duration-seconds", "NaN"}, Defaults());
  ASSERT_EQ(nan.status, ParseStatus::kOk);
  EXPECT_TRUE(std::isnan(nan.options.min_flow_duration_seconds));
}

// Each bad list must give kError and exactly the listed message. In these messages the flag is
// shown with one dash and without its =value, whatever was typed; for example, --x=1 reports -x. A
// minimum below zero, whether an integer, a float or -Inf, is a range error and not a parse error.
TEST(ParseOptions, ErrorsAndHelp) {
  // Because the first error ends parsing, the third ceiling row is judged only by its last
  // ceiling. The 2030 ceiling passes against the 2020 floor, then the floor drops to 0, and
  // ceiling 0 is at or before it. The floor is then printed as 1970-01-01T00:00:00Z. An equal
  // floor and ceiling, as in the 2030 row, is refused too.
  const std::pair<Args, std::string> errors[] = {
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=5"}, "bad flag syntax: -=5"},
      {{"--=5"}, "bad flag syntax: --=5"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1", "a", "b", "c"}, "flag provided but not defined: -x"},
      {{"-version"}, "flag provided but not defined: -version"},
      {{"-min-flow-packets=5", "-v"}, "flag provided but not defined: -v"},
      {{"-min-flow-packetsx=5"}, "flag provided but not defined: -min-flow-packetsx"},
      {{"--min-flow-packets"}, "flag needs an argument: -min-flow-packets"},
      {{"-min-flow-duration-seconds"}, "flag needs an argument: -min-flow-duration-seconds"},
      {{"--min-flow-packets", "abc"}, R"(invalid value "abc" for flag -min-flow-packets: parse error)"},
      {{"--min-flow-packets="}, R"(invalid value "" for flag -min-flow-packets: parse error)"},
      {{"-min-flow-packets=a=b"}, R"(invalid value "a=b" for flag -min-flow-packets: parse error)"},
      {{"-min-flow-packets", "1\t\xff"}, R"(invalid value "1\t\xff" for flag -min-flow-packets: parse error)"},
      {{"-min-flow-packets", "9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -min-flow-packets: value out of range)"},
      {{"--min-flow-duration-seconds", "1e400"},
       R"(invalid value "1e400" for flag -min-flow-duration-seconds: value out of range)"},
      {{"--min-flow-duration-seconds", "-nan"},
       R"(invalid value "-nan" for flag -min-flow-duration-seconds: parse error)"},
      {{"--timestamp-floor"}, "flag needs an argument: -timestamp-floor"},
      {{"--timestamp-floor", "2010-02-30"}, R"(invalid value "2010-02-30" for flag -timestamp-floor: parse error)"},
      {{"-timestamp-floor=yesterday"}, R"(invalid value "yesterday" for flag -timestamp-floor: parse error)"},
      {{"-timestamp-floor", "1969-12-31"},
       R"(invalid value "1969-12-31" for flag -timestamp-floor: value out of range)"},
      {{"--timestamp-floor=-1"}, R"(invalid value "-1" for flag -timestamp-floor: value out of range)"},
      // A minimum below zero is no minimum: refused like a value out of range.
      {{"--min-flow-packets", "-1"}, R"(invalid value "-1" for flag -min-flow-packets: value out of range)"},
      {{"-min-flow-packets=-0x8000000000000000"},
       R"(invalid value "-0x8000000000000000" for flag -min-flow-packets: value out of range)"},
      {{"--min-flow-duration-seconds=-3"},
       R"(invalid value "-3" for flag -min-flow-duration-seconds: value out of range)"},
      {{"--min-flow-duration-seconds", "-1e-300"},
       R"(invalid value "-1e-300" for flag -min-flow-duration-seconds: value out of range)"},
      {{"--min-flow-duration-seconds", "-Inf"},
       R"(invalid value "-Inf" for flag -min-flow-duration-seconds: value out of range)"},
      // The ceiling: its own syntax, and above the floor whichever was given first.
      {{"--timestamp-ceiling"}, "flag needs an argument: -timestamp-ceiling"},
      {{"--timestamp-ceiling", "tomorrow"}, R"(invalid value "tomorrow" for flag -timestamp-ceiling: parse error)"},
      {{"--timestamp-ceiling", "2019-12-31"},
       R"(invalid value "2019-12-31" for flag -timestamp-ceiling: value out of range (at or before -timestamp-floor 2020-01-01T00:00:00Z))"},
      {{"--timestamp-ceiling=2030-01-01", "--timestamp-floor=2030-01-01"},
       R"(invalid value "2030-01-01" for flag -timestamp-ceiling: value out of range (at or before -timestamp-floor 2030-01-01T00:00:00Z))"},
      {{"--timestamp-ceiling=2030-01-01", "-timestamp-floor=0", "--timestamp-ceiling=0"},
       R"(invalid value "0" for flag -timestamp-ceiling: value out of range (at or before -timestamp-floor 1970-01-01T00:00:00Z))"},
      // The first problem ends parsing.
      {{"-x", "-h"}, "flag provided but not defined: -x"},
  };
  // args[0] labels the row. Every row has at least one argument, so the index is in range.
  for (const auto& [args, message] : errors) {
    const ParseResult r = ParseOptions(args, Defaults());
    EXPECT_EQ(r.status, ParseStatus::kError) << args[0];
    EXPECT_EQ(r.message, message) << args[0];
  }
  // Any help spelling gives kHelp, with one or two dashes and even with =1, and also after a valid
  // option. It wins over a later undefined flag such as -bogus. An undefined flag before it still
  // gives kError, as the last error row shows.
  const Args helps[] = {
      {"-h"},          {"--h"}, {"-help"}, {"--help", "a", "b", "c"}, {"-h=1"}, {"-min-flow-packets=4", "-help"},
      {"-h", "-bogus"}};
  // args.back() labels the row; no list is empty.
  for (const auto& args : helps) {
    EXPECT_EQ(ParseOptions(args, Defaults()).status, ParseStatus::kHelp) << args.back();
  }
}

// A boolean option is set by its name alone or by "=" and one of Go's boolean spellings; it
// never takes the next argument, which stays a path even when it reads "false".
TEST(ParseOptions, BooleanOption) {
  // One accepted list, with the switch value and positional list expected afterwards.
  struct Case {
    Args args;
    bool value;
    Args positional;
  };
  // The row with "false" as the next argument shows the switch never consumes it. The row with
  // -min-flow-packets=2 shows that option parsing continues after a switch.
  const Case cases[] = {
      {{}, false, {}},
      {{"--all-quic-versions"}, true, {}},
      {{"-all-quic-versions", "a"}, true, {"a"}},
      {{"--all-quic-versions", "false", "a"}, true, {"false", "a"}},
      {{"--all-quic-versions", "-min-flow-packets=2", "a"}, true, {"a"}},
      {{"--all-quic-versions=true"}, true, {}},
      {{"-all-quic-versions=1"}, true, {}},
      {{"-all-quic-versions=t"}, true, {}},
      {{"-all-quic-versions=T"}, true, {}},
      {{"-all-quic-versions=TRUE"}, true, {}},
      {{"-all-quic-versions=True"}, true, {}},
      {{"--all-quic-versions=false"}, false, {}},
      {{"-all-quic-versions=0"}, false, {}},
      {{"-all-quic-versions=f"}, false, {}},
      {{"-all-quic-versions=F"}, false, {}},
      {{"-all-quic-versions=FALSE"}, false, {}},
      {{"-all-quic-versions=False"}, false, {}},
      {{"--all-quic-versions", "--all-quic-versions=0"}, false, {}},  // the last one wins
  };
  // The empty list is labelled "none", so c.args[0] is only read when an argument exists.
  for (const Case& c : cases) {
    const std::string what = c.args.empty() ? "none" : c.args[0];
    const ParseResult r = ParseOptions(c.args, Defaults());
    ASSERT_EQ(r.status, ParseStatus::kOk) << what << ": " << r.message;
    EXPECT_EQ(r.options.all_quic_versions, c.value) << what;
    EXPECT_EQ(r.positional, c.positional) << what;
  }
  // Spellings outside the accepted set each give kError. These include empty, mixed case such as
  // tRUE, 2, and a trailing space. The value is quoted with QuoteText, so the expected message is
  // built the same way.
  for (const char* bad : {"yes", "", "tRUE", "2", "true ", "on"}) {
    const ParseResult r = ParseOptions({std::string("--all-quic-versions=") + bad}, Defaults());
    EXPECT_EQ(r.status, ParseStatus::kError) << bad;
    EXPECT_EQ(r.message, "invalid boolean value " + QuoteText(bad) + " for -all-quic-versions: parse error");
  }
  // A longer name that begins with a switch name is not taken as that switch.
  EXPECT_EQ(ParseOptions({"-all-quic-versionsx"}, Defaults()).message,
            "flag provided but not defined: -all-quic-versionsx");
  // A switch after two file names gives kRefused, not kError, and is not taken as a path. The
  // message drops the =1 but keeps the dashes as typed, unlike the kError messages.
  const ParseResult late = ParseOptions({"in.pcap", "f.csv", "-all-quic-versions=1"}, Defaults());
  EXPECT_EQ(late.status, ParseStatus::kRefused);
  EXPECT_EQ(late.message, "flag provided after the file names: -all-quic-versions; options go before <pcap>");
}

// The booleans are set apart from each other, in any order.
TEST(ParseOptions, EachBooleanSetsItsOwnOption) {
  // Each switch is checked alone and beside others. Setting one leaves the others false, and a
  // later spelling of the same switch overrides an earlier one only for that switch.
  const ParseResult dns = ParseOptions({"-dns-names", "a"}, Defaults());
  EXPECT_TRUE(dns.options.dns_names);
  EXPECT_FALSE(dns.options.all_quic_versions);
  EXPECT_FALSE(dns.options.flow_stats);
  // --dns-names=true and then --dns-names=F: the last wins, so dns_names ends false while
  // all_quic_versions stays true.
  const ParseResult both = ParseOptions({"--all-quic-versions", "--dns-names=true", "--dns-names=F", "a"}, Defaults());
  EXPECT_FALSE(both.options.dns_names);
  EXPECT_TRUE(both.options.all_quic_versions);
  EXPECT_EQ(both.positional, Args{"a"});
  const ParseResult stats = ParseOptions({"--flow-stats", "-dns-names=0", "a"}, Defaults());
  EXPECT_TRUE(stats.options.flow_stats);
  EXPECT_FALSE(stats.options.dns_names || stats.options.all_quic_versions);
  EXPECT_EQ(stats.positional, Args{"a"});
  const ParseResult tls = ParseOptions({"--tls-fingerprints", "a"}, Defaults());
  EXPECT_TRUE(tls.options.tls_fingerprints);
  EXPECT_FALSE(tls.options.flow_stats || tls.options.dns_names || tls.options.all_quic_versions);
  // The stats parse above never named -tls-fingerprints, so it must still be false there.
  EXPECT_FALSE(stats.options.tls_fingerprints);
  // Every spelling of the switches, and a bad one refused like any other value.
  for (const char* on : {"-flow-stats", "--flow-stats=true", "-flow-stats=1", "--flow-stats=T"})
    EXPECT_TRUE(ParseOptions({on, "a"}, Defaults()).options.flow_stats) << on;
  // Each accepted spelling is followed by a path, so the switch still comes before the file names.
  for (const char* on : {"-tls-fingerprints", "--tls-fingerprints=TRUE", "-tls-fingerprints=t"})
    EXPECT_TRUE(ParseOptions({on, "a"}, Defaults()).options.tls_fingerprints) << on;
  // A later =False or =0 turns a switch back off.
  EXPECT_FALSE(ParseOptions({"--flow-stats", "--flow-stats=False", "a"}, Defaults()).options.flow_stats);
  EXPECT_FALSE(ParseOptions({"--tls-fingerprints", "--tls-fingerprints=0", "a"}, Defaults()).options.tls_fingerprints);
  // A bad switch value reports the one-dash name, like the other parse errors.
  EXPECT_EQ(ParseOptions({"--flow-stats=yes", "a"}, Defaults()).message,
            "invalid boolean value \"yes\" for -flow-stats: parse error");
  EXPECT_EQ(ParseOptions({"--tls-fingerprints=on", "a"}, Defaults()).message,
            "invalid boolean value \"on\" for -tls-fingerprints: parse error");
  // A name one letter short of a switch is undefined, so names are not matched by prefix.
  EXPECT_EQ(ParseOptions({"--tls-fingerprint", "a"}, Defaults()).message,
            "flag provided but not defined: -tls-fingerprint");
  // After the file names, the refusal keeps the two dashes as typed.
  EXPECT_EQ(ParseOptions({"in.pcap", "f.csv", "--flow-stats"}, Defaults()).message,
            "flag provided after the file names: --flow-stats; options go before <pcap>");
}

// A file name that is almost certainly a slip would otherwise create a file of that name (and
// leave an option at its default) or be ignored: the first one in argument order is named.
TEST(ParseOptions, SlipsAmongTheFileNamesAreRefused) {
  // Message tails used below. own_tail is for the program's own option names. dashed_tail is for
  // any other argument that starts with a dash. stdout_line covers - used as an output, and
  // sixth_tail covers a sixth file name.
  const std::string own_tail = "; options go before <pcap>";
  const std::string dashed_tail = "; options go before <pcap>, and -- before <pcap> lets a file name begin with \"-\"";
  const std::string stdout_line =
      "\"-\" names standard input only as <pcap>; /dev/stdout writes an output to standard output";
  const std::string sixth_tail =
      " would be the sixth; the file names are <pcap> <flows.csv> <packets.csv> [dns_obs.csv] [diagnostics.json]";
  // Every row must give kRefused with exactly this message. The file names start at the first
  // positional, so an option after only in.pcap is refused, as is an option repeated after a, b
  // and c. After --, other dashed names are accepted (see ValuesAndPositionals), but own names
  // after the capture path are still refused. --version is an own name, while -version is only
  // dashed.
  const std::pair<Args, std::string> cases[] = {
      // Our own options, and the help and version requests, in any spelling.
      {{"in.pcap", "f.csv", "p.csv", "--min-flow-packets", "1"},
       "flag provided after the file names: --min-flow-packets" + own_tail},
      {{"in.pcap", "f.csv", "p.csv", "-min-flow-packets=1"},
       "flag provided after the file names: -min-flow-packets" + own_tail},
      {{"in.pcap", "f.csv", "p.csv", "--min-flow-packets="},
       "flag provided after the file names: --min-flow-packets" + own_tail},
      {{"in.pcap", "--min-flow-duration-seconds", "5", "f.csv", "p.csv"},
       "flag provided after the file names: --min-flow-duration-seconds" + own_tail},
      {{"in.pcap", "f.csv", "p.csv", "--timestamp-floor=2010-01-01"},
       "flag provided after the file names: --timestamp-floor" + own_tail},
      {{"in.pcap", "f.csv", "p.csv", "d.csv", "g.json", "-h"}, "flag provided after the file names: -h" + own_tail},
      {{"a", "b", "c", "--help"}, "flag provided after the file names: --help" + own_tail},
      {{"a", "--version"}, "flag provided after the file names: --version" + own_tail},
      {{"--min-flow-packets=2", "a", "b", "c", "--min-flow-packets=2"},
       "flag provided after the file names: --min-flow-packets" + own_tail},
      {{"--", "a", "b", "c", "--help"}, "flag provided after the file names: --help" + own_tail},  // even after --
      // Any other dashed argument: a typo of an option, or a misplaced one of someone else's.
      {{"in.pcap", "f.csv", "p.csv", "--min-flow-packet=3"},
       "file name looks like a flag: \"--min-flow-packet=3\"" + dashed_tail},
      {{"in.pcap", "-x", "--foo"}, "file name looks like a flag: \"-x\"" + dashed_tail},
      {{"in.pcap", "f.csv", "p.csv", "-version"}, "file name looks like a flag: \"-version\"" + dashed_tail},
      {{"in.pcap", "--", "f.csv", "p.csv"}, "file name looks like a flag: \"--\"" + dashed_tail},
      {{"in.pcap", "f.csv", "---min-flow-packets"},
       "file name looks like a flag: \"---min-flow-packets\"" + dashed_tail},
      {{"-", "-x\n"}, "file name looks like a flag: \"-x\\n\"" + dashed_tail},
      // "-" as an output, also after --.
      {{"in.pcap", "-", "p.csv"}, stdout_line},
      {{"-", "f.csv", "-"}, stdout_line},
      {{"--", "in.pcap", "f.csv", "p.csv", "-"}, stdout_line},
      // A sixth file name.
      {{"in.pcap", "f", "p", "d", "j", "extra"}, "too many file names: \"extra\"" + sixth_tail},
      {{"--", "in.pcap", "f", "p", "d", "j", "-extra", "x"}, "too many file names: \"-extra\"" + sixth_tail},
      // The first slip is named.
      {{"-", "-x", "-v", "--help"}, "file name looks like a flag: \"-x\"" + dashed_tail},
      {{"in.pcap", "f", "p", "d", "j", "k", "-v"}, "too many file names: \"k\"" + sixth_tail},
  };
  // The message labels the status check, since several rows share a first argument.
  for (const auto& [args, message] : cases) {
    const ParseResult r = ParseOptions(args, Defaults());
    EXPECT_EQ(r.status, ParseStatus::kRefused) << message;
    EXPECT_EQ(r.message, message);
  }
}

// Defaults() must match the shared text exactly. Then non-default options are rendered and only
// fragments are searched for. A nonzero duration shows as (default 2.5), and a zero packet minimum
// shows no default part at all.
TEST(OptionSummary, ByteExactAndDefaultsShownWhenNotZero) {
  EXPECT_EQ(OptionSummary("./flowsift", Defaults()), testsupport::OptionSummaryText("./flowsift"));
  Options other;
  other.min_flow_packets = 0;
  other.min_flow_duration_seconds = 2.5;
  // A quarter second after 2010 midnight is expected as 00:00:00.25Z, with the fraction's trailing
  // zeros dropped. Likewise, the half second on the ceiling shows as .5Z.
  other.timestamp_floor = k2010 + kSec / 4;
  other.timestamp_ceiling = k2020 + kSec / 2;
  const std::string s = OptionSummary("x", other);
  EXPECT_NE(s.find("or Unix seconds (default 2010-01-01T00:00:00.25Z)\n"), std::string::npos) << s;
  EXPECT_NE(s.find("or Unix seconds (default 2020-01-01T00:00:00.5Z)\n"), std::string::npos) << s;
  EXPECT_NE(s.find("in seconds, with their packet rows (default 2.5)\n"), std::string::npos) << s;
  // min_flow_packets is 0 here, so its line ends right after "packet rows".
  EXPECT_NE(s.find("many packets, with their packet rows\n"), std::string::npos) << s;
  other.all_quic_versions = true;
  // A switch set to true shows (default true) on its line.
  EXPECT_NE(OptionSummary("x", other).find("drafts 23 to 34 (default true)\n"), std::string::npos);
}

TEST(PathsFromPositional, RequiredAndDerived) {
  EXPECT_FALSE(PathsFromPositional({}));
  EXPECT_FALSE(PathsFromPositional({"in.pcap", "out.csv"}));

  auto p = PathsFromPositional({"in.pcap", "out.csv", "pk.csv"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->input_pcap_file, "in.pcap");
  EXPECT_EQ(p->output_flows_path, "out.csv");
  EXPECT_EQ(p->output_packets_path, "pk.csv");
  EXPECT_EQ(p->dns_obs_path, "out.csv.dns_obs.csv");
  EXPECT_EQ(p->diagnostics_path, "out.csv.diagnostics.json");

  // A fourth name replaces only the dns path, so the diagnostics path is still derived from the
  // flows path o.
  p = PathsFromPositional({"-", "o", "p", "d.csv"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->input_pcap_file, "-");
  EXPECT_EQ(p->dns_obs_path, "d.csv");
  EXPECT_EQ(p->diagnostics_path, "o.diagnostics.json");

  // After "--", dashed names are paths like any other.
  const ParseResult r = ParseOptions({"--", "-odd.pcap", "--foo", "-x", "f.csv", "p.csv"}, Defaults());
  ASSERT_EQ(r.status, ParseStatus::kOk) << r.message;
  // The positional list from a -- parse goes straight in. Its five names, dashed or plain, fill
  // all five paths in order, so none is derived.
  p = PathsFromPositional(r.positional);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->input_pcap_file, "-odd.pcap");
  EXPECT_EQ(p->output_flows_path, "--foo");
  EXPECT_EQ(p->output_packets_path, "-x");
  EXPECT_EQ(p->dns_obs_path, "f.csv");
  EXPECT_EQ(p->diagnostics_path, "p.csv");
}

}  // namespace
}  // namespace cli
