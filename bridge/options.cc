/*
 * Reads the bridge's settings from the command line and, when --config names one, a config file; a
 * second entry point reads the history command's settings. Each mode has a table of option rules,
 * and each rule points to a setter that checks one value and stores it in the options that the
 * shared Parse state points at. Apply enforces the per-place duplicate and value-presence checks
 * before any setter runs. The command line is read first, and the names it gave are copied into
 * Parse::on_command_line. The config file then skips those non-repeatable options, and
 * CheckTogether checks the merged result before it is copied out.
 */
#include "options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "event_format.h"

namespace {

// Printed to standard output for -h or --help in either mode, and only when every earlier argument
// parsed without error.
const char* const kHelp =
    R"(NAME
    doorstation-mqtt - the bridge between the door stations' card reader daemons and an
    MQTT broker: card events out, door and card commands in

SYNOPSIS
    doorstation-mqtt --broker mqtt://HOST[:PORT] --station NAME=HOST[:PORT] [--station ...]
                     [OPTION]...
    doorstation-mqtt history [--journal FILE] [--station NAME] [--since TIME]
                     [--format csv|json]

DESCRIPTION
    doorstation-mqtt asks rfidd on every station (TCP port 1888) for card events. Each
    event is committed to the journal before it is removed from its station, then
    published, and marked delivered when the broker acknowledges it: neither a broker
    outage nor a restart loses one. Commands on the broker open a station's door and
    change its card table.

OPTIONS
    --broker URL          mqtt://HOST[:PORT] (port 1883) or mqtts://HOST[:PORT] (TLS,
                          port 8883); an IPv6 address in brackets: mqtt://[fd00::1]:1883
    --station NAME=HOST[:PORT]
                          a station: NAME is its topic level ([A-Za-z0-9_-]+, unique, not
                          "bridge"), HOST[:PORT] its rfidd (port 1888). Once per station.
    --prefix PREFIX       the topics' first level(s) (default doorstation); without "+" and
                          "#", no "/" at either end
    --journal FILE        the journal (default /var/lib/doorstation-mqtt/journal.db); its
                          directory must exist
    --poll-ms N           how often each station is asked for an event: 50 to 60000
                          milliseconds (default 250)
    --keep-days N         delivered events older than N days leave the journal: 0 to 36500
                          (default 90; 0 keeps only what is not delivered yet)
    --ha-discovery[=PREFIX]
                          publish discovery messages for home automation under PREFIX
                          (default homeassistant)
    --client-id ID        the MQTT client id, printable characters without blanks (default
                          doorstation-mqtt-HOSTNAME)
    --cafile FILE         mqtts:// only: the CA certificates (PEM) that check the broker
    --cert FILE
    --key FILE            mqtts:// only: a client certificate and its key, both or neither
    --username NAME       the MQTT user name
    --password-file FILE  the MQTT password: the first line of FILE without its line end;
                          needs --username. There is no --password option: a command line
                          can be read by every user of the machine.
    --config FILE         more options from FILE (see FILES)
    -h, --help            show this text

TOPICS (under PREFIX/)
    bridge/status    "online", retained; "offline" at a clean stop, and as the will the
                     broker publishes when the bridge is gone
    NAME/status      "online" or "offline", retained: the bridge's link to the station
    NAME/card        each card event, JSON, QoS 1:
                     {"station":"A","id":12,"time":"2026-12-07T10:36:32+01:00",
                      "code":"0022311268","site":223,"card":11268,"accepted":true,
                      "event_type":"accepted","user":5}
                     refused cards: "accepted":false,"event_type":"refused", no "user"
    NAME/last_user   the user number of the last accepted card, retained
    NAME/open        command: any payload opens the door
    NAME/cards       commands: {"id":1,"set":{"user":U,"site":S,"card":C}},
                     {"id":2,"clear":true},
                     {"id":3,"sync":[{"user":U,"site":S,"card":C},...]}
                     (sync: the whole list; the table is cleared, then each card stored)
    NAME/result      the answers: {"id":1,"ok":true}, {"id":1,"ok":false,"error":"..."};
                     a sync's progress: {"sync":{"done":N,"total":M}}
    Retained command messages are never acted on.

HISTORY
    doorstation-mqtt history prints the journal's events, oldest first, and leaves the
    journal as it is (it may run while the bridge does):
    --journal FILE        the journal (default /var/lib/doorstation-mqtt/journal.db)
    --station NAME        only this station's events
    --since TIME          only events at or after TIME: 2026-12-07T10:36:32+01:00,
                          2026-12-07T09:36:32Z, or a date (2026-12-07: its local midnight)
    --format json|csv     json (default): one event per line, as published; csv: the header
                          id,station,time,code,site,card,accepted,event_type,user, then one
                          row per event (user empty when refused)

FILES
    /var/lib/doorstation-mqtt/journal.db
        the default journal: SQLite, with its -wal and -shm files beside it
    --config FILE
        one long option per line without its dashes, its value after a blank or "=":
            broker mqtts://broker.example:8883
            station A=10.0.0.5
            ha-discovery
        Blank lines and lines starting with "#" are skipped. Stations from the file and
        the command line add up; any other option given on the command line wins over the
        file; an option given twice in the same place is an error.

EXIT STATUS
    0   --help; the bridge stopped cleanly; history printed the events
    1   a bad setting, or a failure (history: the journal cannot be read)

    Errors are one line on standard error, beginning "doorstation-mqtt: ".
)";

// Shared by the command-line and config-file paths, so both refuse a password given in place with
// the same words and never echo the value.
const char* const kPasswordRefused =
    "--password is refused: a command line can be read by every user of the machine; "
    "put the password in a file and give --password-file";

// kOptional takes a value only in the "=" form. ReadArguments pulls the next argument in only for
// kRequired, so "--ha-discovery foo" makes foo an unexpected argument.
enum class Value { kNone, kRequired, kOptional };

// Declared ahead so that Setter's signature can name Parse before the struct is defined.
struct Parse;
using Setter = bool (*)(Parse* parse, const char* name, const std::string& value, bool has_value);

struct OptionRule {
  const char* name;
  // Whether the option must, may or must not carry a value; Apply checks this before calling set.
  Value value;
  // A repeatable option is never entered in Parse::given, so it can appear any number of times,
  // and in both places.
  bool repeatable;
  // Null only for "help", which ReadArguments handles before lookup and ReadConfig refuses.
  Setter set;
};

// One parse: what it fills, where the current setting comes from ("" on the command line,
// "FILE:LINE: " in a config file), and which options that place has given so far.
struct Parse {
  // Exactly one of these two is set, by the entry point whose table is in use; each setter
  // dereferences the one its table belongs to.
  BridgeOptions* bridge = nullptr;
  HistoryOptions* history = nullptr;
  std::string where;
  // Empty while a config file is read, so that messages name the option as it is written there.
  const char* dashes = "--";
  // Names of non-repeatable options seen in the current place; cleared when the config file
  // starts, so a duplicate is counted separately in each place.
  std::set<std::string> given;
  // Snapshot of given after the command line, so that ReadConfig can let those options win over
  // the file.
  std::set<std::string> on_command_line;
  // The --config path, stored by SetConfig and opened only after every argument has been read.
  std::string config;
};

// The format attribute has the compiler check each call's arguments against its format string.
bool Bad(const Parse& parse, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Always returns false, so callers can write "return Bad(...)" or "ok || Bad(...)". The message is
// cut at 1023 characters, and the current place is put before it.
bool Bad(const Parse& parse, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  fprintf(stderr, "doorstation-mqtt: %s%s\n", parse.where.c_str(), message);
  return false;
}

bool ParseNumber(const Parse& parse, const char* name, const std::string& text, long low, long high,
                 int* out) {
  // Nine digits at most keeps strtol well inside long and the later cast to int. Leading zeros
  // pass: "0050" gives 50, while "-5", "" and "1e3" fail.
  bool digits = !text.empty() && text.size() <= 9;
  for (char c : text) digits = digits && isdigit(static_cast<unsigned char>(c));
  long value = digits ? strtol(text.c_str(), nullptr, 10) : -1;
  if (!digits || value < low || value > high) {
    return Bad(parse, "%s%s \"%s\": expected a number from %ld to %ld", parse.dashes, name,
               text.c_str(), low, high);
  }
  *out = static_cast<int>(value);
  return true;
}

// The letters, digits, '.', '-' and '_' that an unbracketed host name or IPv4 address may use.
bool IsHostChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// HOST[:PORT], or [IPV6][:PORT]; the port stays as it is when none is given.
bool SplitHostPort(const std::string& text, std::string* host, int* port) {
  std::string rest;
  // The bracket form: "[fd00::1]:1883" gives host "fd00::1" and rest ":1883". "[]" is refused by
  // close == 1.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close == 1) return false;
    *host = text.substr(1, close - 1);
    for (char c : *host) {
      if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    rest = text.substr(close + 1);
  } else {
    // Without brackets the first ':' ends the host, so an unbracketed "fd00::1" gives host "fd00"
    // and rest "::1", which the port check then refuses.
    size_t colon = text.find(':');
    *host = text.substr(0, colon);
    rest = colon == std::string::npos ? "" : text.substr(colon);
    if (host->empty()) return false;
    for (char c : *host) {
      if (!IsHostChar(c)) return false;
    }
  }
  if (rest.empty()) return true;
  // Rest is ':' plus one to five digits, so the strtol below cannot overflow before the 1 to 65535
  // range check.
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(rest[i]))) return false;
  }
  long value = strtol(rest.c_str() + 1, nullptr, 10);
  if (value < 1 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

bool IsStationName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// True for a non-empty value; otherwise it reports "NAME: empty" and gives false.
bool NotEmpty(const Parse& parse, const char* name, const std::string& value) {
  return !value.empty() || Bad(parse, "%s%s: empty", parse.dashes, name);
}

// A text option that must not be empty.
bool StoreText(const Parse& parse, const char* name, const std::string& value, std::string* field) {
  if (!NotEmpty(parse, name, value)) return false;
  *field = value;
  return true;
}

// A topic prefix: levels joined by "/", none of them a wildcard.
bool CheckPrefix(const Parse& parse, const char* name, const std::string& prefix) {
  // The emptiness check comes first, so front() and back() below always have a character to read.
  if (!NotEmpty(parse, name, prefix)) return false;
  const char* problem = nullptr;
  if (prefix.find_first_of("+#") != std::string::npos) {
    problem = "\"+\" and \"#\" are wildcards, not topic names";
  } else if (prefix.front() == '/' || prefix.back() == '/') {
    problem = "no \"/\" at either end";
  }
  if (problem == nullptr) return true;
  return Bad(parse, "%s%s \"%s\": %s", parse.dashes, name, prefix.c_str(), problem);
}

// A file the bridge reads later (a TLS file): it must be a readable file now, not at the first
// connection attempt in the middle of the night.
bool CheckReadable(const Parse& parse, const char* name, const std::string& path) {
  // Opening the file proves it exists and can be read. fstat then rejects a directory, which open
  // with O_RDONLY would accept.
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Bad(parse, "%s%s \"%s\": %s", parse.dashes, name, path.c_str(),
               path.empty() ? "empty" : strerror(errno));
  }
  struct stat info;
  bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  close(fd);
  return regular || Bad(parse, "%s%s \"%s\": not a file", parse.dashes, name, path.c_str());
}

bool SetBroker(Parse* parse, const char* name, const std::string& value, bool) {
  BridgeOptions* o = parse->bridge;
  // The value is not shown here: a user:password@ would be a password in a log line.
  if (value.find('@') != std::string::npos) {
    return Bad(*parse, "%s%s: no user or password in the URL; give --username and --password-file",
               parse->dashes, name);
  }
  bool tls = value.rfind("mqtts://", 0) == 0;
  bool plain = value.rfind("mqtt://", 0) == 0;
  std::string address = value.substr(tls ? 8 : plain ? 7 : 0);
  int port = tls ? 8883 : 1883;
  if ((!tls && !plain) || !SplitHostPort(address, &o->broker_host, &port)) {
    return Bad(*parse, "%s%s \"%s\": expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]",
               parse->dashes, name, value.c_str());
  }
  o->tls = tls;
  o->broker_port = port;
  return true;
}

bool SetStation(Parse* parse, const char* name, const std::string& value, bool) {
  size_t equals = value.find('=');
  StationOption station;
  // With no '=' the whole value becomes the name, but the npos check below refuses it anyway.
  station.name = value.substr(0, equals);
  if (equals == std::string::npos ||
      !SplitHostPort(value.substr(equals + 1), &station.host, &station.port)) {
    return Bad(*parse, "%s%s \"%s\": expected NAME=HOST[:PORT]", parse->dashes, name,
               value.c_str());
  }
  if (!IsStationName(station.name) || station.name == "bridge") {
    return Bad(*parse,
               "%s%s \"%s\": the name must be letters, digits, \"_\" or \"-\", not \"bridge\"",
               parse->dashes, name, value.c_str());
  }
  // The list holds the stations from both the command line and the config file, so a name repeated
  // across the two places is also refused.
  for (const StationOption& other : parse->bridge->stations) {
    if (other.name == station.name) {
      return Bad(*parse, "%s%s \"%s\": station %s given twice", parse->dashes, name, value.c_str(),
                 station.name.c_str());
    }
  }
  parse->bridge->stations.push_back(station);
  return true;
}

bool SetPrefix(Parse* parse, const char* name, const std::string& value, bool) {
  if (!CheckPrefix(*parse, name, value)) return false;
  parse->bridge->prefix = value;
  return true;
}

bool SetBridgeJournal(Parse* parse, const char* name, const std::string& value, bool) {
  return StoreText(*parse, name, value, &parse->bridge->journal);
}

bool SetPollMs(Parse* parse, const char* name, const std::string& value, bool) {
  return ParseNumber(*parse, name, value, 50, 60000, &parse->bridge->poll_ms);
}

bool SetKeepDays(Parse* parse, const char* name, const std::string& value, bool) {
  return ParseNumber(*parse, name, value, 0, 36500, &parse->bridge->keep_days);
}

bool SetHaDiscovery(Parse* parse, const char* name, const std::string& value, bool has_value) {
  // Without a value only the flag is set and ha_prefix keeps its default. "--ha-discovery=" has a
  // value, but it is empty, and CheckPrefix refuses it.
  if (has_value && !CheckPrefix(*parse, name, value)) return false;
  parse->bridge->ha_discovery = true;
  if (has_value) parse->bridge->ha_prefix = value;
  return true;
}

bool SetClientId(Parse* parse, const char* name, const std::string& value, bool) {
  if (!NotEmpty(*parse, name, value)) return false;
  for (char c : value) {
    // Rejects blanks, control characters and DEL, along with every byte above '~'. Where char is
    // signed, those bytes are negative and fail the first test instead.
    if (c <= ' ' || c > '~') {
      return Bad(*parse, "%s%s \"%s\": printable characters without blanks only", parse->dashes,
                 name, value.c_str());
    }
  }
  parse->bridge->client_id = value;
  return true;
}

bool SetTlsFile(Parse* parse, const char* name, const std::string& value, bool) {
  if (!CheckReadable(*parse, name, value)) return false;
  // One setter serves three rules: Apply passes the rule's own name, so "cafile" and "cert" match
  // exactly and anything else is "key".
  std::string* file = strcmp(name, "cafile") == 0 ? &parse->bridge->cafile
                      : strcmp(name, "cert") == 0 ? &parse->bridge->cert
                                                  : &parse->bridge->key;
  *file = value;
  return true;
}

bool SetUsername(Parse* parse, const char* name, const std::string& value, bool) {
  return StoreText(*parse, name, value, &parse->bridge->username);
}

// The first line of the file, without "\n" or "\r\n". Nothing of the file is ever shown.
bool SetPasswordFile(Parse* parse, const char* name, const std::string& value, bool) {
  // The "e" mode asks glibc to open the file close-on-exec, so the password file does not stay
  // open in child processes.
  FILE* file = value.empty() ? nullptr : fopen(value.c_str(), "re");
  if (file == nullptr) {
    return Bad(*parse, "%s%s \"%s\": %s", parse->dashes, name, value.c_str(),
               value.empty() ? "empty" : strerror(errno));
  }
  char* line = nullptr;
  size_t capacity = 0;
  // getline gives -1 both at end of file and on error; clearing errno first makes an empty file
  // count as "no password" rather than as a read error.
  errno = 0;
  ssize_t n = getline(&line, &capacity, file);
  int read_error = n < 0 ? errno : 0;
  fclose(file);
  std::string password = n > 0 ? std::string(line, static_cast<size_t>(n)) : "";
  // The line buffer is wiped before it is freed, so the password does not linger in released
  // memory.
  explicit_bzero(line, capacity);
  free(line);
  // The '\n' goes first, then a '\r' before it: "secret\r\n" becomes "secret", while a line of
  // only "\n" becomes empty and is refused below.
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (read_error != 0) {
    return Bad(*parse, "%s%s \"%s\": %s", parse->dashes, name, value.c_str(), strerror(read_error));
  }
  if (password.empty()) {
    return Bad(*parse, "%s%s \"%s\": no password on its first line", parse->dashes, name,
               value.c_str());
  }
  parse->bridge->password = password;
  return true;
}

bool SetConfig(Parse* parse, const char* name, const std::string& value, bool) {
  return StoreText(*parse, name, value, &parse->config);
}

bool SetHistoryJournal(Parse* parse, const char* name, const std::string& value, bool) {
  return StoreText(*parse, name, value, &parse->history->journal);
}

bool SetHistoryStation(Parse* parse, const char* name, const std::string& value, bool) {
  if (!IsStationName(value)) {
    return Bad(*parse, "%s%s \"%s\": a station name is letters, digits, \"_\" or \"-\"",
               parse->dashes, name, value.c_str());
  }
  parse->history->station = value;
  return true;
}

// ISO 8601 as published, or a date alone for its local midnight.
bool SetSince(Parse* parse, const char* name, const std::string& value, bool) {
  int64_t epoch;
  bool ok = ParseIsoTime(value.c_str(), &epoch);
  // The date alone is checked as the UTC midnight of that date, then taken as local midnight.
  if (!ok && value.size() == 10 && ParseIsoTime((value + "T00:00:00Z").c_str(), &epoch)) {
    struct tm midnight = {};
    midnight.tm_year = atoi(value.c_str()) - 1900;
    midnight.tm_mon = atoi(value.c_str() + 5) - 1;
    midnight.tm_mday = atoi(value.c_str() + 8);
    // -1 lets mktime decide whether daylight saving time applies at that local midnight.
    midnight.tm_isdst = -1;
    time_t local = mktime(&midnight);
    // mktime's -1 is taken as failure, and the message below is reported.
    ok = local != static_cast<time_t>(-1);
    epoch = local;
  }
  if (!ok) {
    return Bad(*parse,
               "%s%s \"%s\": expected a time like 2026-12-07T10:36:32+01:00 or "
               "2026-12-07T09:36:32Z, or a date like 2026-12-07",
               parse->dashes, name, value.c_str());
  }
  parse->history->since = epoch;
  return true;
}

bool SetFormat(Parse* parse, const char* name, const std::string& value, bool) {
  if (value != "csv" && value != "json") {
    return Bad(*parse, "%s%s \"%s\": expected csv or json", parse->dashes, name, value.c_str());
  }
  parse->history->csv = value == "csv";
  return true;
}

// Ends with a null name that stops FindOption. "station" is the only repeatable option, and "help"
// has no setter.
const OptionRule kBridgeOptions[] = {{"broker", Value::kRequired, false, SetBroker},
                                     {"station", Value::kRequired, true, SetStation},
                                     {"prefix", Value::kRequired, false, SetPrefix},
                                     {"journal", Value::kRequired, false, SetBridgeJournal},
                                     {"poll-ms", Value::kRequired, false, SetPollMs},
                                     {"keep-days", Value::kRequired, false, SetKeepDays},
                                     {"ha-discovery", Value::kOptional, false, SetHaDiscovery},
                                     {"client-id", Value::kRequired, false, SetClientId},
                                     {"cafile", Value::kRequired, false, SetTlsFile},
                                     {"cert", Value::kRequired, false, SetTlsFile},
                                     {"key", Value::kRequired, false, SetTlsFile},
                                     {"username", Value::kRequired, false, SetUsername},
                                     {"password-file", Value::kRequired, false, SetPasswordFile},
                                     {"config", Value::kRequired, false, SetConfig},
                                     {"help", Value::kNone, false, nullptr},
                                     {nullptr, Value::kNone, false, nullptr}};

// History has no "config" entry and no CheckTogether pass, so its options come from the command
// line alone.
const OptionRule kHistoryOptions[] = {{"journal", Value::kRequired, false, SetHistoryJournal},
                                      {"station", Value::kRequired, false, SetHistoryStation},
                                      {"since", Value::kRequired, false, SetSince},
                                      {"format", Value::kRequired, false, SetFormat},
                                      {"help", Value::kNone, false, nullptr},
                                      {nullptr, Value::kNone, false, nullptr}};

// Linear and exact, with names given without dashes; a prefix of a name never matches.
const OptionRule* FindOption(const OptionRule* rules, const std::string& name) {
  for (const OptionRule* rule = rules; rule->name != nullptr; ++rule) {
    if (name == rule->name) return rule;
  }
  return nullptr;
}

// Applies one setting: checks that its place gives it once and that it carries a value when it
// must and none when it must not.
bool Apply(Parse* parse, const OptionRule& rule, const std::string& value, bool has_value) {
  // Runs first, so a second copy of a non-repeatable option is refused before its value is looked
  // at.
  if (!rule.repeatable && !parse->given.insert(rule.name).second) {
    return Bad(*parse, "%s%s given twice", parse->dashes, rule.name);
  }
  if (rule.value == Value::kNone && has_value) {
    return Bad(*parse, "%s%s takes no value", parse->dashes, rule.name);
  }
  if (rule.value == Value::kRequired && !has_value) {
    return Bad(*parse, "%s%s needs a value", parse->dashes, rule.name);
  }
  return rule.set(parse, rule.name, value, has_value);
}

// The command line: --NAME VALUE, --NAME=VALUE, --NAME[=VALUE] for an optional value.
OptionsResult ReadArguments(int argc, char** argv, const OptionRule* rules, Parse* parse) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    // Checked before the name lookup, so help works in both modes. An argument earlier in the line
    // can still end the parse with an error first.
    if (argument == "-h" || argument == "--help") {
      fputs(kHelp, stdout);
      return OptionsResult::kHelp;
    }
    size_t equals = argument.find('=');
    std::string name = argument.substr(0, equals);
    // Only the exact name matches, so "--password-file" passes, while "--password=x" is refused
    // without the value being shown.
    if (name == "--password") {
      Bad(*parse, "%s", kPasswordRefused);
      return OptionsResult::kError;
    }
    const OptionRule* rule = name.rfind("--", 0) == 0 ? FindOption(rules, name.substr(2)) : nullptr;
    if (rule == nullptr) {
      // Only the name: the value of a mistyped option may be a secret.
      Bad(*parse, name.rfind("-", 0) == 0 ? "unknown option %s" : "unexpected argument \"%s\"",
          name.c_str());
      return OptionsResult::kError;
    }
    bool has_value = equals != std::string::npos;
    std::string value = has_value ? argument.substr(equals + 1) : "";
    // The next argument is taken as the value even if it starts with "--": "--prefix --station"
    // sets the prefix to "--station". A required option at the end of the line reaches Apply
    // without a value and is refused there.
    if (!has_value && rule->value == Value::kRequired && i + 1 < argc) {
      value = argv[++i];
      has_value = true;
    }
    if (!Apply(parse, *rule, value, has_value)) return OptionsResult::kError;
  }
  return OptionsResult::kRun;
}

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The config file: "NAME VALUE", "NAME=VALUE" or "NAME" per line, "#" comment lines.
bool ReadConfig(Parse* parse) {
  // Copied because SetConfig could in principle overwrite parse->config; the file path also feeds
  // every line's location prefix.
  const std::string path = parse->config;
  FILE* file = fopen(path.c_str(), "re");
  if (file == nullptr) return Bad(*parse, "--config \"%s\": %s", path.c_str(), strerror(errno));
  parse->dashes = "";
  // A fresh set for this place, so an option given once on the command line and once in the file
  // is not a duplicate.
  parse->given.clear();
  bool ok = true;
  char* buffer = nullptr;
  size_t capacity = 0;
  int number = 0;
  // Stops at the first bad line; ok turning false ends the loop.
  while (ok && getline(&buffer, &capacity, file) >= 0) {
    parse->where = path + ":" + std::to_string(++number) + ": ";
    std::string line = Trim(buffer);
    if (line.empty() || line[0] == '#') continue;
    size_t end = line.find_first_of("= \t");
    std::string name = line.substr(0, end);
    bool has_value = end != std::string::npos;
    std::string value = has_value ? Trim(line.substr(end + 1)) : "";
    // A name followed only by blanks counts as having no value, whereas "NAME=" keeps an empty
    // value that the setter then refuses.
    if (has_value && line[end] != '=' && value.empty()) has_value = false;
    // The bridge table alone is used here, since only bridge settings come from a file.
    const OptionRule* rule = FindOption(kBridgeOptions, name);
    if (name == "password") {
      ok = Bad(*parse, "%s", kPasswordRefused);
    } else if (rule == nullptr) {
      ok = Bad(*parse, "unknown option \"%s\"", name.c_str());
    } else if (rule->set == nullptr || rule->set == SetConfig) {
      ok = Bad(*parse, "\"%s\" does not belong in a config file", name.c_str());
    } else if (rule->repeatable || parse->on_command_line.count(name) == 0) {
      ok = Apply(parse, *rule, value, has_value);
    }
  }
  // getline's -1 does not tell end of file from a read error, so ferror decides which one ended
  // the loop.
  if (ok && ferror(file)) ok = Bad(*parse, "%s", strerror(errno));
  free(buffer);
  fclose(file);
  // Reset so that CheckTogether's messages carry no file location and use the command-line "--"
  // form.
  parse->where.clear();
  parse->dashes = "--";
  return ok;
}

// What no single option can check: the ones required, the ones that go together.
bool CheckTogether(const Parse& parse, const BridgeOptions& o) {
  // Runs after both sources are merged, so a requirement can be met by either the command line or
  // the file.
  if (o.broker_host.empty()) return Bad(parse, "--broker is required");
  if (o.stations.empty()) return Bad(parse, "at least one --station is required");
  // Cert and key must come together: if only key is set, the message is "--key needs --cert", and
  // the reverse for cert alone.
  if (o.cert.empty() != o.key.empty()) {
    return Bad(parse, o.cert.empty() ? "--key needs --cert" : "--cert needs --key");
  }
  if (!o.tls && (!o.cafile.empty() || !o.cert.empty())) {
    // Names cafile when it is set, else cert; after the check above, a set key always implies a
    // set cert.
    return Bad(parse, "--%s needs an mqtts:// broker", o.cafile.empty() ? "cert" : "cafile");
  }
  if (!o.password.empty() && o.username.empty()) {
    return Bad(parse, "--password-file needs --username");
  }
  return true;
}

}  // namespace

OptionsResult ParseBridgeOptions(int argc, char** argv, BridgeOptions* options) {
  // Everything is parsed into a local copy, so the caller's options stay untouched on error or
  // help.
  BridgeOptions result;
  Parse parse;
  parse.bridge = &result;
  OptionsResult read = ReadArguments(argc, argv, kBridgeOptions, &parse);
  if (read != OptionsResult::kRun) return read;
  // Stations are repeatable, so they are never in given; this is why file stations add to the
  // command line's.
  parse.on_command_line = parse.given;
  if (!parse.config.empty() && !ReadConfig(&parse)) return OptionsResult::kError;
  if (!CheckTogether(parse, result)) return OptionsResult::kError;
  *options = result;
  return OptionsResult::kRun;
}

OptionsResult ParseHistoryOptions(int argc, char** argv, HistoryOptions* options) {
  HistoryOptions result;
  Parse parse;
  parse.history = &result;
  OptionsResult read = ReadArguments(argc, argv, kHistoryOptions, &parse);
  // The history options are copied out only for kRun; help and errors leave the caller's value as
  // it was.
  if (read == OptionsResult::kRun) *options = result;
  return read;
}
