// The bridge's settings: the command line, the --config file (the same long options, one per
// line without the dashes) and the password file. Every bad setting is reported as exactly one
// line on standard error that names the option or value.
#pragma once

#include <string>
#include <vector>

struct StationOption {
  std::string name;  // [A-Za-z0-9_-]+, unique; the topic level under the prefix
  std::string host;
  int port = 1888;
};

struct BridgeOptions {
  std::string broker_host;
  int broker_port = 1883;  // 8883 for mqtts:// without a port
  bool tls = false;
  std::string cafile, cert, key;  // TLS files; cert and key go together
  std::string username;
  std::string password;  // the first line of --password-file, without its line end
  std::vector<StationOption> stations;
  std::string prefix = "doorstation";
  std::string journal = "/var/lib/doorstation-mqtt/journal.db";
  int poll_ms = 250;
  bool ha_discovery = false;
  std::string ha_prefix = "homeassistant";
  int keep_days = 90;     // journal rows older than this are pruned once delivered
  std::string client_id;  // empty: "doorstation-mqtt-" and the host name
};

struct HistoryOptions {
  std::string journal = "/var/lib/doorstation-mqtt/journal.db";
  std::string station;   // empty: every station
  long long since = -1;  // seconds since the epoch; -1: from the first row
  bool csv = false;      // --format csv; json otherwise
};

enum class OptionsResult { kRun, kHelp, kError };

// argv[0] is the program; the options follow. kHelp: the help was printed to standard output.
// kError: the one line was printed to standard error.
OptionsResult ParseBridgeOptions(int argc, char** argv, BridgeOptions* options);

// argv[0] is "history"; its options follow.
OptionsResult ParseHistoryOptions(int argc, char** argv, HistoryOptions* options);
