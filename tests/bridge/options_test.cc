/*
 * Tests the parsing of the bridge's settings from the command line and from a config file, and the
 * parsing of the history command's settings. Run puts a program name in front of the arguments as
 * argv[0], builds a null-ended argv and calls the given parser while capturing standard output and
 * error. OneErrorLine then checks that a refused setting gave kError and exactly one
 * "doorstation-mqtt: " line containing the expected text. The OptionsTest fixture writes a
 * readable file and a password file into a scratch directory before each test. The cases cover
 * broker addresses, station lists, dependent settings, password handling, config file precedence,
 * help output and history times.
 */
#include "options.h"

#include <gtest/gtest.h>

#include "scoped_time_zone.h"
#include "scratch_files.h"

namespace {

// Writes a file into dir; its path.
std::string WriteFile(const ScratchDir& dir, const std::string& name, const std::string& content) {
  std::string path = dir.Path(name);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros may only be used in functions
  // returning void.
  EXPECT_TRUE(WriteWholeFile(path, content)) << path;
  return path;
}

// Result of one parse: the parser's verdict together with everything it printed.
struct Outcome {
  OptionsResult result;
  std::string out, err;
};

// Runs a parser on the arguments after argv[0], with standard output and error captured.
template <typename Options>
Outcome Run(OptionsResult (*parse)(int, char**, Options*), const char* program,
            std::vector<std::string> args, Options* options) {
  // The parsers skip argv[0], so the program name has to take that slot.
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  // The pointers point into the strings of this by-value copy of args; args is not changed again,
  // so they stay valid through the parse call.
  for (std::string& arg : args) argv.push_back(arg.data());
  // Ends argv with a null pointer, as main's argv is ended.
  argv.push_back(nullptr);
  // Capturing has to start before the parse, so that nothing the parser prints leaks to the test's
  // own output.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Outcome outcome;
  // argc counts the program name but not the closing null: two arguments give argc 3 and four argv
  // entries.
  outcome.result = parse(static_cast<int>(args.size()), argv.data(), options);
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  return outcome;
}

Outcome RunBridge(const std::vector<std::string>& args, BridgeOptions* options) {
  // OneErrorLine expects this program name as the prefix of every error line.
  return Run(ParseBridgeOptions, "doorstation-mqtt", args, options);
}

Outcome RunHistoryOptions(const std::vector<std::string>& args, HistoryOptions* options) {
  // The history cases below are also checked with OneErrorLine, so their errors must carry the
  // "doorstation-mqtt: " prefix, not this argv[0].
  return Run(ParseHistoryOptions, "history", args, options);
}

// The one line of a bad setting: its text, or a failure when there is not exactly one.
::testing::AssertionResult OneErrorLine(const Outcome& outcome, const std::string& expected) {
  const std::string& e = outcome.err;
  if (outcome.result != OptionsResult::kError) return testing::AssertionFailure() << "not kError";
  // The first newline must be the last character. "p: x\n" passes, but "p: a\nb\n" fails because
  // its first newline is at 4, not 7. Text without any newline fails too, because find returns
  // npos.
  if (e.empty() || e.find('\n') != e.size() - 1 || e.rfind("doorstation-mqtt: ", 0) != 0) {
    return testing::AssertionFailure() << "not one error line: \"" << e << "\"";
  }
  // An empty expected text matches any line, which lets a caller check only the form of the error.
  if (e.find(expected) == std::string::npos) {
    return testing::AssertionFailure() << "\"" << expected << "\" not in \"" << e << "\"";
  }
  return testing::AssertionSuccess();
}

class OptionsTest : public testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp stops the test before any file is written into a directory that failed to
    // open.
    ASSERT_TRUE(dir_.ok());
    // Serves as --cafile, --cert and --key alike; only being a readable regular file matters.
    readable_ = WriteFile(dir_, "ca.pem", "certificate\n");
    // The trailing newline must not end up in the password, which is expected to read "s3cret".
    password_ = WriteFile(dir_, "password", "s3cret\n");
  }
  ScratchDir dir_;
  std::string readable_, password_;
};

TEST_F(OptionsTest, AFullCommandLine) {
  BridgeOptions o;
  Outcome outcome = RunBridge({"--broker",
                               "mqtts://broker.lan",
                               "--station",
                               "A=10.0.0.5",
                               "--station=hall-2=door.lan:1999",
                               "--prefix",
                               "house/doors",
                               "--journal",
                               "/tmp/j.db",
                               "--poll-ms",
                               "100",
                               "--keep-days=30",
                               "--ha-discovery",
                               "--client-id",
                               "bridge-1",
                               "--cafile",
                               readable_,
                               "--cert",
                               readable_,
                               "--key",
                               readable_,
                               "--username",
                               "door",
                               "--password-file",
                               password_},
                              &o);
  // ASSERT, so that no field is checked after a failed parse; the error text is shown on failure.
  ASSERT_EQ(outcome.result, OptionsResult::kRun) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(o.broker_host, "broker.lan");
  EXPECT_EQ(o.broker_port, 8883);
  EXPECT_TRUE(o.tls);
  ASSERT_EQ(o.stations.size(), 2u);
  EXPECT_EQ(o.stations[0].name, "A");
  EXPECT_EQ(o.stations[0].host, "10.0.0.5");
  // A station with no port gets 1888.
  EXPECT_EQ(o.stations[0].port, 1888);
  // In "--station=hall-2=door.lan:1999" the first '=' ends the option and the second one ends the
  // station name.
  EXPECT_EQ(o.stations[1].name, "hall-2");
  EXPECT_EQ(o.stations[1].host, "door.lan");
  EXPECT_EQ(o.stations[1].port, 1999);
  EXPECT_EQ(o.prefix, "house/doors");
  EXPECT_EQ(o.journal, "/tmp/j.db");
  EXPECT_EQ(o.poll_ms, 100);
  EXPECT_EQ(o.keep_days, 30);
  EXPECT_TRUE(o.ha_discovery);
  // --ha-discovery with no value gives the prefix "homeassistant".
  EXPECT_EQ(o.ha_prefix, "homeassistant");
  EXPECT_EQ(o.client_id, "bridge-1");
  EXPECT_EQ(o.cafile, readable_);
  EXPECT_EQ(o.username, "door");
  EXPECT_EQ(o.password, "s3cret");
}

TEST_F(OptionsTest, BrokerAddresses) {
  const struct {
    const char* url;
    const char* host;
    int port;
    bool tls;
  } cases[] = {{"mqtt://broker", "broker", 1883, false},
               {"mqtt://10.0.0.2:1884", "10.0.0.2", 1884, false},
               {"mqtts://broker:8884", "broker", 8884, true},
               {"mqtt://[fd00::1]", "fd00::1", 1883, false},
               {"mqtts://[::1]:9000", "::1", 9000, true}};
  for (const auto& c : cases) {
    BridgeOptions o;
    // A single minimal station keeps the parse valid, so only the broker address varies.
    Outcome outcome = RunBridge({"--broker", c.url, "--station", "A=a"}, &o);
    ASSERT_EQ(outcome.result, OptionsResult::kRun) << c.url << ": " << outcome.err;
    EXPECT_EQ(o.broker_host, c.host) << c.url;
    EXPECT_EQ(o.broker_port, c.port) << c.url;
    EXPECT_EQ(o.tls, c.tls) << c.url;
  }
}

TEST_F(OptionsTest, EveryBadSettingIsOneLineOnStandardError) {
  // An empty file and a file whose first line is empty must both count as giving no password.
  std::string empty_password = WriteFile(dir_, "empty", "");
  std::string blank_password = WriteFile(dir_, "blank", "\nsecond line\n");
  // The smallest valid setting; cases with with_base false test the broker and station
  // requirements themselves.
  const std::vector<std::string> base = {"--broker", "mqtt://b", "--station", "A=a"};
  const struct {
    std::vector<std::string> args;  // after the base arguments when with_base
    bool with_base;
    const char* expected;
  } cases[] = {
      {{}, false, "--broker is required"},
      {{"--broker", "mqtt://b"}, false, "at least one --station"},
      {{"--station", "A=a"}, false, "--broker is required"},
      {{"--broker", "http://b", "--station", "A=a"}, false, "--broker \"http://b\""},
      {{"--broker", "mqtt://", "--station", "A=a"}, false, "--broker \"mqtt://\""},
      {{"--broker", "mqtt://b:0", "--station", "A=a"}, false, "--broker \"mqtt://b:0\""},
      {{"--broker", "mqtt://b:65536", "--station", "A=a"}, false, "--broker"},
      {{"--broker", "mqtt://b/x", "--station", "A=a"}, false, "--broker"},
      {{"--broker", "mqtt://[::1", "--station", "A=a"}, false, "--broker"},
      {{"--station", "A"}, true, "--station \"A\": expected NAME=HOST[:PORT]"},
      {{"--station", "=a"}, true, "--station \"=a\""},
      {{"--station", "A B=a"}, true, "--station \"A B=a\""},
      {{"--station", "bridge=a"}, true, "not \"bridge\""},
      {{"--station", "B=a:1888x"}, true, "--station \"B=a:1888x\""},
      {{"--station", "A=other"}, true, "station A given twice"},
      {{"--prefix", ""}, true, "--prefix: empty"},
      {{"--prefix", "a/+/b"}, true, "wildcards"},
      {{"--prefix", "a#"}, true, "wildcards"},
      {{"--prefix", "/a"}, true, "\"/\" at either end"},
      {{"--prefix", "a/"}, true, "\"/\" at either end"},
      {{"--prefix", "a", "--prefix", "b"}, true, "--prefix given twice"},
      {{"--journal="}, true, "--journal: empty"},
      {{"--poll-ms", "49"}, true, "--poll-ms \"49\": expected a number from 50 to 60000"},
      {{"--poll-ms", "60001"}, true, "--poll-ms"},
      {{"--poll-ms", "-1"}, true, "--poll-ms"},
      {{"--poll-ms", "1e3"}, true, "--poll-ms"},
      {{"--keep-days", "-1"}, true, "--keep-days"},
      {{"--keep-days", "36501"}, true, "--keep-days"},
      {{"--ha-discovery=a/+"}, true, "--ha-discovery"},
      {{"--ha-discovery="}, true, "--ha-discovery: empty"},
      {{"--client-id", "a b"}, true, "--client-id"},
      {{"--cafile", "/nonexistent/ca.pem"}, true, "--cafile \"/nonexistent/ca.pem\": No such"},
      {{"--cafile", "/"}, true, "not a file"},
      {{"--username", ""}, true, "--username: empty"},
      {{"--password-file", "/nonexistent/pw"}, true, "--password-file \"/nonexistent/pw\""},
      {{"--username", "u", "--password-file", empty_password}, true, "no password"},
      {{"--username", "u", "--password-file", blank_password}, true, "no password"},
      {{"--config", "/nonexistent/conf"}, true, "--config \"/nonexistent/conf\""},
      {{"--frobnicate"}, true, "unknown option --frobnicate"},
      {{"-x"}, true, "unknown option -x"},
      {{"history"}, true, "unexpected argument \"history\""},
      {{"--help=x"}, true, "--help takes no value"},
      {{"--poll-ms"}, true, "--poll-ms needs a value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.with_base ? base : std::vector<std::string>();
    args.insert(args.end(), c.args.begin(), c.args.end());
    BridgeOptions o;
    // Printed with each failure, so the failing argument list can be identified.
    std::string shown = testing::PrintToString(args);
    EXPECT_TRUE(OneErrorLine(RunBridge(args, &o), c.expected)) << shown;
  }
}

TEST_F(OptionsTest, SettingsThatGoTogether) {
  const std::string pw = password_;
  const std::string ca = readable_;
  const struct {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{"--broker", "mqtts://b", "--cert", ca}, "--cert needs --key"},
      {{"--broker", "mqtts://b", "--key", ca}, "--key needs --cert"},
      {{"--broker", "mqtt://b", "--cafile", ca}, "--cafile needs an mqtts:// broker"},
      {{"--broker", "mqtt://b", "--cert", ca, "--key", ca}, "--cert needs an mqtts:// broker"},
      {{"--broker", "mqtt://b", "--password-file", pw}, "--password-file needs --username"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Each case gets a valid station, so the unmatched pair is the only fault.
    args.insert(args.end(), {"--station", "A=a"});
    BridgeOptions o;
    EXPECT_TRUE(OneErrorLine(RunBridge(args, &o), c.expected)) << c.expected;
  }
}

// A secret given where it does not belong is refused without being shown.
TEST_F(OptionsTest, PasswordsAreNeverTakenFromOrEchoedToTheCommandLine) {
  // The cases are a --password with a separate value, --password=value before any other option,
  // credentials inside the broker URL, and the unknown --passwd.
  const std::vector<std::vector<std::string>> cases = {
      {"--broker", "mqtt://b", "--station", "A=a", "--password", "hunter2"},
      {"--password=hunter2", "--broker", "mqtt://b", "--station", "A=a"},
      {"--broker", "mqtt://user:hunter2@b", "--station", "A=a"},
      {"--passwd=hunter2"},
  };
  for (const auto& args : cases) {
    BridgeOptions o;
    Outcome outcome = RunBridge(args, &o);
    // Only the form of the error is checked here; its wording is left open.
    EXPECT_TRUE(OneErrorLine(outcome, "")) << args[0];
    // The refused secret must not appear in the message.
    EXPECT_EQ(outcome.err.find("hunter2"), std::string::npos) << outcome.err;
  }
  BridgeOptions o;
  // Refusing --password must point the user to --password-file.
  EXPECT_TRUE(OneErrorLine(RunBridge({"--password", "x"}, &o), "--password-file"));
}

TEST_F(OptionsTest, PasswordFileGivesItsFirstLineWithoutTheLineEnd) {
  const struct {
    const char* content;
    const char* password;
  } cases[] = {{"s3cret", "s3cret"},
               {"s3cret\n", "s3cret"},
               {"s3cret\r\nsecond line\n", "s3cret"},
               {" with blanks \n", " with blanks "}};
  for (const auto& c : cases) {
    // The same file name is overwritten for each case.
    std::string file = WriteFile(dir_, "pw", c.content);
    BridgeOptions o;
    Outcome outcome = RunBridge(
        {"--broker", "mqtt://b", "--station", "A=a", "--username", "u", "--password-file", file},
        &o);
    ASSERT_EQ(outcome.result, OptionsResult::kRun) << outcome.err;
    EXPECT_EQ(o.password, c.password);
  }
}

TEST_F(OptionsTest, ConfigFileAddsStationsAndTheCommandLineWins) {
  // The config grammar shown here: '#' comment lines, blank lines, "key value" or "key=value",
  // spaces trimmed at both ends, and a CRLF line end.
  std::string config = WriteFile(dir_, "bridge.conf",
                                 "# the building's doors\n"
                                 "\n"
                                 "broker mqtt://broker.lan:1884\n"
                                 "  station A=10.0.0.5  \n"
                                 "station=B=10.0.0.6:1900\n"
                                 "prefix from/file\n"
                                 "ha-discovery=ha\n"
                                 "username door\n"
                                 "password-file " +
                                     password_ + "\r\n");
  BridgeOptions o;
  // --config comes last on the command line, yet the command-line --prefix still wins, and the
  // command line's station comes before the file's.
  Outcome outcome = RunBridge(
      {"--prefix", "from/command/line", "--station", "C=10.0.0.7", "--config", config}, &o);
  ASSERT_EQ(outcome.result, OptionsResult::kRun) << outcome.err;
  EXPECT_EQ(o.broker_host, "broker.lan");
  EXPECT_EQ(o.broker_port, 1884);
  ASSERT_EQ(o.stations.size(), 3u);
  EXPECT_EQ(o.stations[0].name, "C");
  EXPECT_EQ(o.stations[1].name, "A");
  EXPECT_EQ(o.stations[1].host, "10.0.0.5");
  EXPECT_EQ(o.stations[2].name, "B");
  EXPECT_EQ(o.stations[2].port, 1900);
  EXPECT_EQ(o.prefix, "from/command/line");
  EXPECT_TRUE(o.ha_discovery);
  EXPECT_EQ(o.ha_prefix, "ha");
  EXPECT_EQ(o.password, "s3cret");
}

TEST_F(OptionsTest, ABadConfigLineIsNamedByFileAndLine) {
  const struct {
    const char* content;
    const char* expected;  // after "FILE:"
  } cases[] = {
      {"broker mqtt://b\n\n# c\nstation A\n", "4: station \"A\": expected NAME=HOST[:PORT]"},
      {"station A=a\nbroker mqtt://b\nbroker mqtt://c\n", "3: broker given twice"},
      {"frobnicate 1\n", "1: unknown option \"frobnicate\""},
      {"config other.conf\n", "1: \"config\" does not belong in a config file"},
      {"help\n", "1: \"help\" does not belong"},
      {"password hunter2\n", "1: --password is refused"},
      {"station A=a\nstation A=b\n", "2: station \"A=b\": station A given twice"},
      {"poll-ms\n", "1: poll-ms needs a value"},
  };
  for (const auto& c : cases) {
    std::string config = WriteFile(dir_, "bad.conf", c.content);
    BridgeOptions o;
    Outcome outcome = RunBridge({"--config", config}, &o);
    // Each message must name the config path, then ':' and the line number.
    EXPECT_TRUE(OneErrorLine(outcome, config + ":" + c.expected)) << c.content;
    // The value of the refused password line must not be echoed.
    EXPECT_EQ(outcome.err.find("hunter2"), std::string::npos);
  }
}

TEST_F(OptionsTest, HelpGoesToStandardOutput) {
  BridgeOptions o;
  // --help wins even though no station is given: the result is kHelp with nothing on standard
  // error.
  Outcome outcome = RunBridge({"--broker", "mqtt://b", "--help"}, &o);
  EXPECT_EQ(outcome.result, OptionsResult::kHelp);
  EXPECT_EQ(outcome.err, "");
  // The bridge's help also documents the history command and its --since and --format options.
  for (const char* option :
       {"--broker", "--station", "--prefix", "--journal", "--poll-ms", "--keep-days",
        "--ha-discovery", "--client-id", "--cafile", "--cert", "--key", "--username",
        "--password-file", "--config", "--since", "--format", "EXIT STATUS", "history"}) {
    EXPECT_NE(outcome.out.find(option), std::string::npos) << option;
  }
  HistoryOptions h;
  // The history parser also accepts the short -h.
  EXPECT_EQ(RunHistoryOptions({"-h"}, &h).result, OptionsResult::kHelp);
}

TEST(HistoryOptionsTest, SinceFormatStationAndJournal) {
  // Fixes the local zone to UTC+1 in winter and UTC+2 in summer, so that date-only values resolve
  // to known local midnights.
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const struct {
    const char* since;
    long long epoch;
  } cases[] = {{"2026-12-07T10:36:32+01:00", 1796636192},
               {"2026-12-07T09:36:32Z", 1796636192},
               {"2026-12-07", 1796598000},  // local midnight
               {"2026-07-01", 1782856800}};
  for (const auto& c : cases) {
    HistoryOptions h;
    Outcome outcome = RunHistoryOptions(
        {"--since", c.since, "--format=csv", "--station", "A", "--journal", "/tmp/j.db"}, &h);
    ASSERT_EQ(outcome.result, OptionsResult::kRun) << outcome.err;
    EXPECT_EQ(h.since, c.epoch) << c.since;
    EXPECT_TRUE(h.csv);
    EXPECT_EQ(h.station, "A");
    EXPECT_EQ(h.journal, "/tmp/j.db");
  }
  HistoryOptions h;
  // With no arguments, since is −1 and csv is false.
  ASSERT_EQ(RunHistoryOptions({}, &h).result, OptionsResult::kRun);
  EXPECT_EQ(h.since, -1);
  EXPECT_FALSE(h.csv);

  const struct {
    std::vector<std::string> args;
    const char* expected;
  } bad[] = {{{"--since", "2026-12-07T10:36:32"}, "--since \"2026-12-07T10:36:32\""},
             {{"--since", "2026-02-30"}, "--since"},
             {{"--since", "yesterday"}, "--since"},
             {{"--format", "xml"}, "--format \"xml\": expected csv or json"},
             {{"--station", "a b"}, "--station \"a b\""},
             {{"--journal", ""}, "--journal: empty"},
             {{"--broker", "mqtt://b"}, "unknown option --broker"},
             {{"--since"}, "--since needs a value"}};
  for (const auto& c : bad) {
    // h is reused across cases; every case must fail anyway.
    EXPECT_TRUE(OneErrorLine(RunHistoryOptions(c.args, &h), c.expected)) << c.expected;
  }
}

}  // namespace
