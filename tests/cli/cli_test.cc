// The command line through the real executable: exit status, standard output, standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/version.h"
#include "support/fixtures.h"
#include "support/option_summary.h"

namespace {

using testsupport::RunFlowsift;
using testsupport::RunResult;
using Args = std::vector<std::string>;

// The exact usage text expected on standard error, with status 1, when fewer than three file names
// remain after the options.
const char kUsage[] =
    "Usage: flowsift [options] <pcap> <flows.csv> <packets.csv> [dns_obs.csv] [diagnostics.json]\n"
    "       flowsift -h\n"
    "       flowsift --version\n";

// The option summary is taken from the built binary itself, so expectations follow whatever
// options and defaults it declares. Many refusals expect it appended after their one-line reason.
std::string Summary() { return testsupport::OptionSummaryText(testsupport::FlowsiftBinary()); }

// One command line, with the exit status and the exact standard output and standard error it must
// produce.
struct Case {
  const char* what;
  Args args;
  int status;
  std::string out;
  // Standard error is compared in full, so a reason line without the summary, or the summary
  // without a reason line, fails.
  std::string err;
};

// Everything that ends before a run starts.
TEST(CommandLine, StatusAndOutputsBeforeTheRun) {
  // The version request prints the program name and the version constant with a newline on
  // standard output, and nothing on standard error.
  const std::string version = std::string("flowsift ") + core::kProducerVersion + "\n";
  const Case cases[] = {
      {"no argument", {}, 1, "", kUsage},
      {"one positional", {"in.pcap"}, 1, "", kUsage},
      {"two positionals after valid options", {"--min-flow-packets=4", "in.pcap", "out.csv"}, 1, "", kUsage},
      {"-- then too few", {"--", "-v"}, 1, "", kUsage},

      {"--version", {"--version"}, 0, version, ""},
      {"-v", {"-v"}, 0, version, ""},
      {"-v followed by anything", {"-v", "--bogus", "a"}, 0, version, ""},
      {"--version followed by a bad value", {"--version", "--min-flow-packets", "abc"}, 0, version, ""},

      {"-h", {"-h"}, 0, "", Summary()},
      {"--help", {"--help"}, 0, "", Summary()},
      {"-help with =", {"-help=1"}, 0, "", Summary()},
      {"help after an option shows the start-up default",
       {"--min-flow-packets=7", "-h", "a", "b", "c"},
       0,
       "",
       Summary()},

      {"-v after an option",
       {"--min-flow-packets", "5", "-v"},
       2,
       "",
       "flag provided but not defined: -v\n" + Summary()},
      {"-version is not the version request",
       {"-version"},
       2,
       "",
       "flag provided but not defined: -version\n" + Summary()},
      {"--version not first",
       {"--min-flow-packets=1", "--version"},
       2,
       "",
       "flag provided but not defined: -version\n" + Summary()},
      {"unknown option with value",
       {"--nope=1", "a", "b", "c"},
       2,
       "",
       "flag provided but not defined: -nope\n" + Summary()},
      {"option name last", {"--min-flow-packets"}, 2, "", "flag needs an argument: -min-flow-packets\n" + Summary()},
      {"three dashes", {"---min-flow-packets=3"}, 2, "", "bad flag syntax: ---min-flow-packets=3\n" + Summary()},
      {"= right after the dash", {"-=3"}, 2, "", "bad flag syntax: -=3\n" + Summary()},

      {"integer syntax",
       {"--min-flow-packets", "abc"},
       2,
       "",
       "invalid value \"abc\" for flag -min-flow-packets: parse error\n" + Summary()},
      {"empty integer",
       {"--min-flow-packets="},
       2,
       "",
       "invalid value \"\" for flag -min-flow-packets: parse error\n" + Summary()},
      {"integer beyond 64 bits",
       {"-min-flow-packets=0x8000000000000000"},
       2,
       "",
       "invalid value \"0x8000000000000000\" for flag -min-flow-packets: value out of range\n" + Summary()},
      {"decimal beyond the largest double",
       {"--min-flow-duration-seconds", "1e400"},
       2,
       "",
       "invalid value \"1e400\" for flag -min-flow-duration-seconds: value out of range\n" + Summary()},
      {"signed nan",
       {"--min-flow-duration-seconds", "-nan"},
       2,
       "",
       "invalid value \"-nan\" for flag -min-flow-duration-seconds: parse error\n" + Summary()},
      {"hex float without exponent",
       {"--min-flow-duration-seconds=0x1"},
       2,
       "",
       "invalid value \"0x1\" for flag -min-flow-duration-seconds: parse error\n" + Summary()},
      {"boolean value that is no boolean",
       {"--all-quic-versions=yes", "a", "b", "c"},
       2,
       "",
       "invalid boolean value \"yes\" for -all-quic-versions: parse error\n" + Summary()},
      {"empty boolean value",
       {"-all-quic-versions="},
       2,
       "",
       "invalid boolean value \"\" for -all-quic-versions: parse error\n" + Summary()},
      {"a malformed boolean value of the DNS names option",
       {"-dns-names=on", "a", "b", "c"},
       2,
       "",
       "invalid boolean value \"on\" for -dns-names: parse error\n" + Summary()},
      {"floor that is no time",
       {"--timestamp-floor", "2020-13-01"},
       2,
       "",
       "invalid value \"2020-13-01\" for flag -timestamp-floor: parse error\n" + Summary()},
      {"floor before 1970",
       {"-timestamp-floor=1969-12-31T23:59:59Z"},
       2,
       "",
       "invalid value \"1969-12-31T23:59:59Z\" for flag -timestamp-floor: value out of range\n" + Summary()},
      // A negative minimum would be no minimum at all: most likely a slip.
      {"negative packet minimum",
       {"--min-flow-packets", "-1"},
       2,
       "",
       "invalid value \"-1\" for flag -min-flow-packets: value out of range\n" + Summary()},
      {"negative duration minimum",
       {"--min-flow-duration-seconds", "-3", "a", "b", "c"},
       2,
       "",
       "invalid value \"-3\" for flag -min-flow-duration-seconds: value out of range\n" + Summary()},
      {"ceiling that is no time",
       {"--timestamp-ceiling=soon"},
       2,
       "",
       "invalid value \"soon\" for flag -timestamp-ceiling: parse error\n" + Summary()},
      {"ceiling at the default floor",
       {"--timestamp-ceiling", "2020-01-01", "a", "b", "c"},
       2,
       "",
       "invalid value \"2020-01-01\" for flag -timestamp-ceiling: value out of range (at or before -timestamp-floor "
       "2020-01-01T00:00:00Z)\n" +
           Summary()},
      {"ceiling before a floor given after it",
       {"-timestamp-ceiling=1262304000", "-timestamp-floor", "2010-01-01T00:00:00.5Z"},
       2,
       "",
       "invalid value \"1262304000\" for flag -timestamp-ceiling: value out of range (at or before -timestamp-floor "
       "2010-01-01T00:00:00.5Z)\n" +
           Summary()},
      {"value quoted with escapes",
       {"--min-flow-packets", "1\t\"\xff\xc2\xa0"},
       2,
       "",
       "invalid value \"1\\t\\\"\\xff\\u00a0\" for flag -min-flow-packets: parse error\n" + Summary()},
  };
  // Each command line runs the real executable, and the case's description labels every failed
  // expectation.
  for (const auto& c : cases) {
    const RunResult r = RunFlowsift(c.args);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

// Runs flowsift with `dir` as working directory, so that positional arguments such as "-v"
// name files inside it.
RunResult RunIn(const std::string& dir, const Args& args, const std::string& stdin_data = "") {
  // The shell changes into `dir`, shifts the directory out of its arguments and replaces itself
  // with flowsift. This leaves "$@" as the binary followed by `args` unchanged, so relative names
  // resolve inside the given folder.
  Args argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir, testsupport::FlowsiftBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProgram(argv, stdin_data);
}

// Command lines that are accepted hand over to the run; over an empty capture it completes.
TEST(CommandLine, AcceptedCommandLinesReachTheRun) {
  // An empty classic capture, over which every accepted command line must run to completion.
  testsupport::TempDir dir;
  testsupport::PcapWriter().WriteFile(dir.File("in.pcap"));
  // Accepted forms include hex and leading-zero integers, "-0" and a repeated option. They also
  // include the decimals inf, NaN and the underflowing 1e-400, and a hex float that has an
  // exponent. Floors may be a date, a date-time with a fraction or seconds since 1970, and a
  // ceiling may lie one nanosecond after the floor.
  const std::vector<Args> accepted = {
      {"in.pcap", "out.csv", "pk.csv"},
      {"--min-flow-packets=0x10", "in.pcap", "out.csv", "pk.csv"},
      {"-min-flow-packets", "010", "in.pcap", "out.csv", "pk.csv"},
      {"--min-flow-packets", "-0", "in.pcap", "out.csv", "pk.csv"},
      {"-min-flow-packets", "1", "--min-flow-packets=2", "in.pcap", "out.csv", "pk.csv"},
      {"--min-flow-duration-seconds", "1.9999999999", "in.pcap", "out.csv", "pk.csv"},
      {"--min-flow-duration-seconds=-0", "in.pcap", "out.csv", "pk.csv"},
      {"--min-flow-duration-seconds=inf", "in.pcap", "out.csv", "pk.csv"},
      {"--min-flow-duration-seconds=NaN", "in.pcap", "out.csv", "pk.csv"},
      {"--min-flow-duration-seconds=1e-400", "in.pcap", "out.csv", "pk.csv"},
      {"--min-flow-duration-seconds", "0x1.8p1", "in.pcap", "out.csv", "pk.csv"},
      {"--", "in.pcap", "out.csv", "pk.csv"},
      {"--timestamp-floor", "2010-01-01", "in.pcap", "out.csv", "pk.csv"},
      {"--timestamp-floor=2010-01-01T12:00:00.5Z", "in.pcap", "out.csv", "pk.csv"},
      {"-timestamp-floor", "0", "in.pcap", "out.csv", "pk.csv"},
      {"-timestamp-floor=1262304000", "in.pcap", "out.csv", "pk.csv"},
      {"--timestamp-ceiling", "2262-04-11", "in.pcap", "out.csv", "pk.csv"},
      {"-timestamp-floor=2010-01-01", "--timestamp-ceiling=2010-01-01T00:00:00.000000001Z", "in.pcap", "out.csv",
       "pk.csv"},
      {"--", "in.pcap", "-x", "--foo"},  // after "--", dashed names are paths
      {"in.pcap", "out.csv", "pk.csv", "d.csv", "diag.json"},
      {"--all-quic-versions", "in.pcap", "out.csv", "pk.csv"},
      {"-all-quic-versions=false", "--min-flow-packets", "1", "in.pcap", "out.csv", "pk.csv"},
  };
  // Each run must exit 0 with nothing on standard output and with no usage or flag message on
  // standard error.
  for (const auto& args : accepted) {
    const RunResult r = RunIn(dir.path(), args);
    // A failure is labelled by the first and last argument, such as "-- ... --foo".
    const std::string what = args[0] + " ... " + args.back();
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err.find("Usage"), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(r.err.find("flag"), std::string::npos) << what << "\n" << r.err;
  }
  // The run given "--" wrote outputs named "-x" and "--foo", which shows they were taken as paths
  // and not as options.
  EXPECT_TRUE(testsupport::FileExists(dir.File("-x")));
  EXPECT_TRUE(testsupport::FileExists(dir.File("--foo")));
  // "-" reads the capture from standard input.
  const std::string capture = testsupport::ReadFile(dir.File("in.pcap"));
  // The capture bytes are fed on standard input, and "-" as the first file name reads them from
  // there.
  const RunResult r = RunIn(dir.path(), {"-", "out.csv", "pk.csv"}, capture);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// A slip among the file names is refused in one line before any file is opened: taken as a path
// it would have created a file of its name, left an option unapplied or been ignored.
TEST(CommandLine, SlipsAmongTheFileNamesTouchNoFile) {
  // old.csv stands for an existing output; every refused line must leave it and the folder
  // untouched.
  testsupport::TempDir dir;
  testsupport::PcapWriter().WriteFile(dir.File("in.pcap"));
  const std::string capture = testsupport::ReadFile(dir.File("in.pcap"));
  std::ofstream(dir.File("old.csv")) << "kept\n";
  // There are three kinds of refusal. One is an option after the file names, another a file name
  // that looks like an unknown flag, and the last "-" anywhere but as <pcap>.
  const std::string own = "flag provided after the file names: ";
  const std::string dashed = "; options go before <pcap>, and -- before <pcap> lets a file name begin with \"-\"\n";
  const std::string to_stdout =
      "\"-\" names standard input only as <pcap>; /dev/stdout writes an output to standard output\n";
  // Each case pairs a command line with the single line of standard error it must produce. Even a
  // help or version request after the file names is refused with status 2 and no option summary.
  const std::pair<Args, std::string> cases[] = {
      {{"in.pcap", "f.csv", "p.csv", "--min-flow-packets", "1"},
       own + "--min-flow-packets; options go before <pcap>\n"},
      {{"in.pcap", "old.csv", "p.csv", "-min-flow-duration-seconds=2"},
       own + "-min-flow-duration-seconds; options go before <pcap>\n"},
      {{"in.pcap", "old.csv", "p.csv", "-timestamp-floor", "0"}, own + "-timestamp-floor; options go before <pcap>\n"},
      {{"in.pcap", "old.csv", "p.csv", "--timestamp-ceiling=2030-01-01"},
       own + "--timestamp-ceiling; options go before <pcap>\n"},
      {{"in.pcap", "old.csv", "-v"}, own + "-v; options go before <pcap>\n"},
      {{"in.pcap", "--help"}, own + "--help; options go before <pcap>\n"},  // also before the count of paths
      {{"-", "old.csv", "p.csv", "--version"}, own + "--version; options go before <pcap>\n"},
      {{"in.pcap", "old.csv", "p.csv", "--min-flow-packet=3"},
       "file name looks like a flag: \"--min-flow-packet=3\"" + dashed},
      {{"in.pcap", "-x", "--foo"}, "file name looks like a flag: \"-x\"" + dashed},
      {{"in.pcap", "old.csv", "-"}, to_stdout},
      {{"-", "-", "p.csv"}, to_stdout},
      {{"--", "in.pcap", "old.csv", "p.csv", "-"}, to_stdout},
      {{"in.pcap", "old.csv", "p.csv", "d.csv", "j.json", "sixth"},
       "too many file names: \"sixth\" would be the sixth; the file names are <pcap> <flows.csv> <packets.csv> "
       "[dns_obs.csv] [diagnostics.json]\n"},
      {{"in.pcap", "old.csv", "p.csv", "-h"}, own + "-h; options go before <pcap>\n"},
      {{"in.pcap", "old.csv", "p.csv", "--all-quic-versions"}, own + "--all-quic-versions; options go before <pcap>\n"},
      {{"in.pcap", "old.csv", "p.csv", "-dns-names=true"}, own + "-dns-names; options go before <pcap>\n"},
  };
  // The capture goes to standard input in every run, so cases with "-" as <pcap> have input
  // available.
  for (const auto& [args, line] : cases) {
    const RunResult r = RunIn(dir.path(), args, capture);
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_EQ(r.err, line);
  }
  // After all the refusals, the folder holds only the two files made beforehand, and old.csv keeps
  // its content, so no output was created or truncated.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"in.pcap", "old.csv"}));
  EXPECT_EQ(testsupport::ReadFile(dir.File("old.csv")), "kept\n");
}

// The DNS observations and diagnostics paths are named after the flows path only when that is a
// regular file to be: after a device, a FIFO or a name in /dev or /proc the derived files would be
// made beside it (as root, /dev/stdout.dns_obs.csv). Refused in one line before anything is opened.
TEST(CommandLine, DerivedPathsOnlyBesideARegularFile) {
  // A FIFO and a symlink to /dev give flows paths that are not regular files.
  testsupport::TempDir dir;
  testsupport::PcapWriter().WriteFile(dir.File("in.pcap"));
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0644), 0);
  std::filesystem::create_directory_symlink("/dev", dir.File("devices"));
  // With three file names both derived paths are refused; with four, only the diagnostics path
  // still derives from the flows path.
  const std::string both = ", which is not a regular file: give both after <packets.csv>\n";
  const std::string one = ", which is not a regular file: give it after [dns_obs.csv]\n";
  const std::string after = "cannot name [dns_obs.csv] and [diagnostics.json] after <flows.csv> ";
  const std::string after_one = "cannot name [diagnostics.json] after <flows.csv> ";
  // "devices/null" and the path through "../" reach /dev by way of the symlink, so the check goes
  // by where the folder really is, not by how the name is spelled.
  const std::pair<Args, std::string> cases[] = {
      {{"in.pcap", "/dev/stdout", "p.csv"}, after + "\"/dev/stdout\"" + both},
      {{"in.pcap", "/dev/stdout", "p.csv", "d.csv"}, after_one + "\"/dev/stdout\"" + one},
      {{"in.pcap", "fifo", "p.csv"}, after + "\"fifo\"" + both},
      {{"in.pcap", "fifo", "p.csv", "d.csv"}, after_one + "\"fifo\"" + one},
      {{"in.pcap", "/proc/self/fd/1", "p.csv"}, after + "\"/proc/self/fd/1\"" + both},
      // A name not taken yet, in /dev: a regular file would be made there, and the derived ones beside it.
      {{"in.pcap", "/dev/flowsift-test-flows.csv", "p.csv"}, after + "\"/dev/flowsift-test-flows.csv\"" + both},
      // The folder is judged where it really is.
      {{"in.pcap", "devices/null", "p.csv"}, after + "\"devices/null\"" + both},
      {{"in.pcap", "../" + std::filesystem::path(dir.path()).filename().string() + "/devices/x.csv", "p.csv"},
       after + "\"../" + std::filesystem::path(dir.path()).filename().string() + "/devices/x.csv\"" + both},
  };
  // Every such line exits 2 with one line on standard error and nothing on standard output.
  for (const auto& [args, line] : cases) {
    const RunResult r = RunIn(dir.path(), args);
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_EQ(r.err, line);
  }
  // No new file appears in the temporary folder or in /dev, including the two /dev names that did
  // not exist before.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"in.pcap", "fifo", "devices"}));
  for (const char* stray :
       {"/dev/stdout.dns_obs.csv", "/dev/stdout.diagnostics.json", "/dev/flowsift-test-flows.csv", "/dev/x.csv"}) {
    EXPECT_FALSE(testsupport::FileExists(stray)) << stray;
  }

  // With both paths given, standard output as the flows CSV works as before.
  testsupport::PcapWriter flow;
  // Three ACK packets between one pair of addresses and ports, one second apart, so the flows CSV
  // has a flow to write.
  for (std::uint32_t i = 0; i < 3; ++i) {
    flow.Add(1700000000 + i, 0, testsupport::EthTcp("10.0.0.1", "10.0.0.2", 40000, 443, 1 + i, testsupport::kAck));
  }
  flow.WriteFile(dir.File("flow.pcap"));
  // All five file names are given, so nothing is derived from /dev/stdout and the line is
  // accepted.
  const RunResult r = RunIn(dir.path(), {"flow.pcap", "/dev/stdout", "p.csv", "d.csv", "j.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The flows CSV reaches standard output, and its header begins with "FlowId,".
  EXPECT_EQ(r.out.substr(0, 7), "FlowId,");
}

// After "--", a capture and outputs whose names begin with "-" are read and written.
TEST(CommandLine, DashedFileNamesAfterDoubleDash) {
  // An empty capture whose name begins with "-", which can only be given after "--".
  testsupport::TempDir dir;
  testsupport::PcapWriter().WriteFile(dir.File("-odd.pcap"));
  // After "--" all three names are paths. The flows name is a regular file to be, so the derived
  // names may be made beside it.
  const RunResult r = RunIn(dir.path(), {"--", "-odd.pcap", "-flows.csv", "-packets.csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(testsupport::FileExists(dir.File("-flows.csv")));
  EXPECT_TRUE(testsupport::FileExists(dir.File("-packets.csv")));
  // With only three file names, the DNS observations and diagnostics paths are the flows path with
  // ".dns_obs.csv" and ".diagnostics.json" appended.
  EXPECT_TRUE(testsupport::FileExists(dir.File("-flows.csv.dns_obs.csv")));
  EXPECT_TRUE(testsupport::FileExists(dir.File("-flows.csv.diagnostics.json")));
}

}  // namespace
