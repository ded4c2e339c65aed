#include "cli/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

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
      {"- alone is positional", {"-", "--min-flow-packets=4"}, 3, 0, {"-", "--min-flow-packets=4"}},
      {"empty argument is positional", {"", "-x"}, 3, 0, {"", "-x"}},
      {"options after a positional are positional",
       {"in.pcap", "--min-flow-packets", "5", "f.csv", "p.csv"},
       3,
       0,
       {"in.pcap", "--min-flow-packets", "5", "f.csv", "p.csv"}},
      {"-h after a positional is positional", {"a", "-h"}, 3, 0, {"a", "-h"}},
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

TEST(OptionSummary, ByteExactAndDefaultsShownWhenNotZero) {
  EXPECT_EQ(OptionSummary("./flowsift", Defaults()),
            "Usage of ./flowsift:\n"
            "  -min-flow-duration-seconds float\n"
            "    \tdrop mergedFlows rows shorter than this duration in seconds\n"
            "  -min-flow-packets int\n"
            "    \tdrop mergedFlows rows whose flow has < this many packets (packets are still emitted)"
            " (default 3)\n");
  Options other;
  other.min_flow_packets = 0;
  other.min_flow_duration_seconds = 2.5;
  const std::string s = OptionSummary("x", other);
  EXPECT_NE(s.find("in seconds (default 2.5)\n"), std::string::npos) << s;
  EXPECT_NE(s.find("still emitted)\n"), std::string::npos) << s;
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

  // Options after the first positional are paths like any other; a sixth argument is ignored.
  const ParseResult r = ParseOptions({"in.pcap", "--min-flow-packets", "5", "f.csv", "p.csv", "extra"}, Defaults());
  p = PathsFromPositional(r.positional);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->input_pcap_file, "in.pcap");
  EXPECT_EQ(p->output_flows_path, "--min-flow-packets");
  EXPECT_EQ(p->output_packets_path, "5");
  EXPECT_EQ(p->dns_obs_path, "f.csv");
  EXPECT_EQ(p->diagnostics_path, "p.csv");
}

}  // namespace
}  // namespace cli
