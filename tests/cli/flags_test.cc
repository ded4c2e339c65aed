#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cli/literals.h"

namespace cli {
namespace {

using Args = std::vector<std::string>;

Options Defaults() {
  Options o;
  o.min_flow_packets = 3;
  o.min_flow_duration_seconds = 0;
  return o;
}

struct OkCase {
  const char* what;
  Args args;
  std::int64_t packets;
  double seconds;
  Args positional;
};

TEST(ParseOptions, ValuesAndPositionals) {
  const OkCase cases[] = {
      {"nothing given keeps the defaults", {}, 3, 0, {}},
      {"two dashes with =", {"--min-flow-packets=5", "a"}, 5, 0, {"a"}},
      {"one dash, value as next argument", {"-min-flow-packets", "5", "a"}, 5, 0, {"a"}},
      {"next argument taken whatever it looks like", {"--min-flow-packets", "-5"}, -5, 0, {}},
      {"hex value", {"--min-flow-packets", "0x10"}, 16, 0, {}},
      {"leading zero is octal", {"--min-flow-packets", "010"}, 8, 0, {}},
      {"last occurrence wins", {"-min-flow-packets=1", "--min-flow-packets", "9"}, 9, 0, {}},
      {"value may hold =", {"-min-flow-duration-seconds=1.5", "x=y"}, 3, 1.5, {"x=y"}},
      {"both options", {"-min-flow-duration-seconds", "-0.5", "-min-flow-packets=0", "p"}, 0, -0.5, {"p"}},
      {"inf", {"-min-flow-duration-seconds=inf"}, 3, INFINITY, {}},
      {"-- ends the options and is dropped", {"--", "-min-flow-packets=4", "-"}, 3, 0, {"-min-flow-packets=4", "-"}},
      {"only the first -- is dropped", {"--", "--", "a"}, 3, 0, {"--", "a"}},
      {"- alone is positional", {"-", "-"}, 3, 0, {"-", "-"}},
      {"empty argument is positional", {"", "-x"}, 3, 0, {"", "-x"}},
      // After the capture path, only our own option spellings are refused; other dashed names are paths.
      {"other dashed names after the capture path are paths",
       {"in.pcap", "-x", "--foo", "-", "---min-flow-packets", "-version", "--v", "-h=1", "-min-flow-packetsx"},
       3,
       0,
       {"in.pcap", "-x", "--foo", "-", "---min-flow-packets", "-version", "--v", "-h=1", "-min-flow-packetsx"}},
      {"the capture path itself may look like an option", {"--", "--help", "f", "p"}, 3, 0, {"--help", "f", "p"}},
  };
  for (const auto& c : cases) {
    const ParseResult r = ParseOptions(c.args, Defaults());
    ASSERT_EQ(r.status, ParseStatus::kOk) << c.what << ": " << r.message;
    EXPECT_EQ(r.options.min_flow_packets, c.packets) << c.what;
    EXPECT_EQ(r.options.min_flow_duration_seconds, c.seconds) << c.what;
    EXPECT_EQ(r.positional, c.positional) << c.what;
  }
  const ParseResult nan = ParseOptions({"--min-flow-duration-seconds", "NaN"}, Defaults());
  ASSERT_EQ(nan.status, ParseStatus::kOk);
  EXPECT_TRUE(std::isnan(nan.options.min_flow_duration_seconds));
}

TEST(ParseOptions, ErrorsAndHelp) {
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
      // The first problem ends parsing.
      {{"-x", "-h"}, "flag provided but not defined: -x"},
  };
  for (const auto& [args, message] : errors) {
    const ParseResult r = ParseOptions(args, Defaults());
    EXPECT_EQ(r.status, ParseStatus::kError) << args[0];
    EXPECT_EQ(r.message, message) << args[0];
  }
  const Args helps[] = {
      {"-h"},          {"--h"}, {"-help"}, {"--help", "a", "b", "c"}, {"-h=1"}, {"-min-flow-packets=4", "-help"},
      {"-h", "-bogus"}};
  for (const auto& args : helps) {
    EXPECT_EQ(ParseOptions(args, Defaults()).status, ParseStatus::kHelp) << args.back();
  }
}

// A boolean option is set by its name alone or by "=" and one of Go's boolean spellings; it
// never takes the next argument, which stays a path even when it reads "false".
TEST(ParseOptions, BooleanOption) {
  struct Case {
    Args args;
    bool value;
    Args positional;
  };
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
  for (const Case& c : cases) {
    const std::string what = c.args.empty() ? "none" : c.args[0];
    const ParseResult r = ParseOptions(c.args, Defaults());
    ASSERT_EQ(r.status, ParseStatus::kOk) << what << ": " << r.message;
    EXPECT_EQ(r.options.all_quic_versions, c.value) << what;
    EXPECT_EQ(r.positional, c.positional) << what;
  }
  for (const char* bad : {"yes", "", "tRUE", "2", "true ", "on"}) {
    const ParseResult r = ParseOptions({std::string("--all-quic-versions=") + bad}, Defaults());
    EXPECT_EQ(r.status, ParseStatus::kError) << bad;
    EXPECT_EQ(r.message, "invalid boolean value " + QuoteText(bad) + " for -all-quic-versions: parse error");
  }
  EXPECT_EQ(ParseOptions({"-all-quic-versionsx"}, Defaults()).message,
            "flag provided but not defined: -all-quic-versionsx");
  const ParseResult late = ParseOptions({"in.pcap", "f.csv", "-all-quic-versions=1"}, Defaults());
  EXPECT_EQ(late.status, ParseStatus::kMisplaced);
  EXPECT_EQ(late.message, "flag provided after the file names: -all-quic-versions; options go before <pcap>");
}

// The two booleans are set apart from each other, in any order.
TEST(ParseOptions, EachBooleanSetsItsOwnOption) {
  const ParseResult dns = ParseOptions({"-dns-names", "a"}, Defaults());
  EXPECT_TRUE(dns.options.dns_names);
  EXPECT_FALSE(dns.options.all_quic_versions);
  const ParseResult both = ParseOptions({"--all-quic-versions", "--dns-names=true", "--dns-names=F", "a"}, Defaults());
  EXPECT_FALSE(both.options.dns_names);
  EXPECT_TRUE(both.options.all_quic_versions);
  EXPECT_EQ(both.positional, Args{"a"});
}

// An option typed after the file names would otherwise create a file of that name and leave
// the default in force.
TEST(ParseOptions, OwnOptionsAfterTheCapturePathAreRefused) {
  const std::pair<Args, std::string> cases[] = {
      {{"in.pcap", "f.csv", "p.csv", "--min-flow-packets", "1"}, "--min-flow-packets"},
      {{"in.pcap", "f.csv", "p.csv", "-min-flow-packets=1"}, "-min-flow-packets"},
      {{"in.pcap", "f.csv", "p.csv", "--min-flow-packets="}, "--min-flow-packets"},
      {{"in.pcap", "--min-flow-duration-seconds", "5", "f.csv", "p.csv"}, "--min-flow-duration-seconds"},
      {{"in.pcap", "f.csv", "-min-flow-duration-seconds=\n2"}, "-min-flow-duration-seconds"},
      {{"in.pcap", "f.csv", "p.csv", "d.csv", "g.json", "-h"}, "-h"},  // even where paths are ignored
      {{"a", "--h"}, "--h"},
      {{"a", "b", "-help"}, "-help"},
      {{"a", "b", "c", "--help"}, "--help"},
      {{"a", "b", "c", "-v"}, "-v"},
      {{"a", "--version"}, "--version"},
      {{"--min-flow-packets=2", "a", "b", "c", "--min-flow-packets=2"}, "--min-flow-packets"},
      {{"--", "a", "b", "c", "--help"}, "--help"},  // "--" frees the capture path, not the rest
      {{"-", "-x", "-v", "--help"}, "-v"},          // the first one is named
  };
  for (const auto& [args, named] : cases) {
    const ParseResult r = ParseOptions(args, Defaults());
    EXPECT_EQ(r.status, ParseStatus::kMisplaced) << named;
    EXPECT_EQ(r.message, "flag provided after the file names: " + named + "; options go before <pcap>");
  }
}

TEST(OptionSummary, ByteExactAndDefaultsShownWhenNotZero) {
  EXPECT_EQ(OptionSummary("./flowsift", Defaults()),
            "Usage of ./flowsift:\n"
            "  -all-quic-versions\n"
            "    \talso name QUIC flows from the client Initials of QUIC version 2 and the IETF drafts 23 to 34\n"
            "  -min-flow-duration-seconds float\n"
            "    \tdrop flows shorter than this duration in seconds, with their packet rows\n"
            "  -min-flow-packets int\n"
            "    \tdrop flows with fewer than this many packets, with their packet rows"
            " (default 3)\n");
  Options other;
  other.min_flow_packets = 0;
  other.min_flow_duration_seconds = 2.5;
  const std::string s = OptionSummary("x", other);
  EXPECT_NE(s.find("in seconds, with their packet rows (default 2.5)\n"), std::string::npos) << s;
  EXPECT_NE(s.find("many packets, with their packet rows\n"), std::string::npos) << s;
  other.all_quic_versions = true;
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

  p = PathsFromPositional({"-", "o", "p", "d.csv"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->input_pcap_file, "-");
  EXPECT_EQ(p->dns_obs_path, "d.csv");
  EXPECT_EQ(p->diagnostics_path, "o.diagnostics.json");

  // Dashed names that are not our options are paths like any other; a sixth argument is ignored.
  const ParseResult r = ParseOptions({"in.pcap", "--foo", "-x", "f.csv", "p.csv", "extra"}, Defaults());
  ASSERT_EQ(r.status, ParseStatus::kOk) << r.message;
  p = PathsFromPositional(r.positional);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->input_pcap_file, "in.pcap");
  EXPECT_EQ(p->output_flows_path, "--foo");
  EXPECT_EQ(p->output_packets_path, "-x");
  EXPECT_EQ(p->dns_obs_path, "f.csv");
  EXPECT_EQ(p->diagnostics_path, "p.csv");
}

}  // namespace
}  // namespace cli
