// fleet_bench: the MQTT bridge serving a fleet of stations, against the minimal poll loop, side by
// side in one run, in a private namespace.
//   fleet_bench [--stations N] [--first X.Y] [--port P] [--warm S] [--seconds W] [--cards N]
//               [--real-cards N] [--events N] [--bridge PATH]
// A private broker (mosquitto, own configuration, a free loopback port), fleet_standin with N
// stations (default 1000) and three real rfidd stations run throughout. Each real station is one
// of its own (own mount and network namespaces, own device tree and card scripts) with cardsim on
// a terminal of its own as its reader, reached through a relay on 127.0.0.1:1901 upward. Then,
// each for W seconds (default 20) after S seconds of warm-up (default 3): poll_reference, then
// doorstation-mqtt, both polling the N + 3 stations every 250 ms (the bridge with its journal in
// a directory on disk, /var/tmp), measuring utime + stime from /proc/PID/stat and VmRSS. With the
// bridge still running: latency of N cards (default 200) injected on distinct stand-in stations at
// random moments, from the injection to the card message at a subscriber in this process, with
// the bridge's own commit and removal times from its log; meanwhile the real cards (default 30)
// written by the real stations' cardsim, one at a time per station, from the write to the card
// message; then the journal run: E events (default 100000) at a high rate over the fleet until all
// are delivered, the journal's size, and the time the restarted bridge takes to prune them with
// --keep-days 0. Without a bridge binary only the reference and the stand-in are measured.
// The table (markdown) goes to standard output, progress to standard error. Exit status: 0 when
// every goal is met, 1 when one is missed, 2 when it cannot measure.
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "fleet_addresses.h"
#include "sandbox.h"
#include "station_relay.h"

namespace {

using bench::Fixed;
using bench::Median;
using bench::Note;
using bench::SleepMs;

constexpr int kPollMs = 250;
constexpr char kPrefix[] = "doorstation";
// The latency cards' site; the journal run's events use sites 0 and 1.
constexpr int kLatencySite = 4000;
// The real stations' cards: their site, the stations' names and relay ports, and the card path
// of rfidd alone with the same scripts (card to pending event, from `bench/run card`), which the
// real cards' latency is set beside so that the bridge's share shows.
constexpr int kRealSite = 4001;
constexpr int kRealStations = 3;
constexpr uint16_t kRealFirstPort = 1901;
constexpr double kRfiddCardMs = 204.64;
constexpr char kBrokerConf[] = "/mnt/mosquitto.conf";
constexpr char kBrokerLog[] = "/mnt/mosquitto.log";
constexpr char kBridgeLog[] = "/mnt/bridge.log";
constexpr char kPruneLog[] = "/mnt/bridge-prune.log";
// A disk-backed parent for the journal: its fsync is what the latency goal includes.
constexpr char kDiskParent[] = "/var/tmp";

struct Settings {
  double warm = 3;
  double seconds = 20;
  int cards = 200;
  int real_cards = 30;
  long events = 100000;
  std::string bridge = BRIDGE_PATH;
};
Settings settings;
FleetAddresses fleet;

// The options that give fleet_standin and poll_reference the same stations (the reference adds
// the real ones).
std::vector<std::string> FleetArguments() {
  return {"--stations",
          std::to_string(fleet.stations),
          "--first",
          std::to_string(fleet.first >> 8 & 0xFF) + "." + std::to_string(fleet.first & 0xFF),
          "--port",
          std::to_string(fleet.port)};
}

// A site as the card code's first five digits.
std::string SiteText(int site) {
  char text[16];
  snprintf(text, sizeof text, "%05d", site);
  return text;
}

std::string RealStationName(int i) {
  return "real" + std::to_string(i + 1);
}

// Every station the pollers poll, and how the table names them.
long Polled() {
  return fleet.stations + kRealStations;
}
std::string PolledText() {
  return std::to_string(fleet.stations) + " + " + std::to_string(kRealStations) + " real stations";
}

std::string RealStationAddress(int i) {
  return "127.0.0.1:" + std::to_string(kRealFirstPort + i);
}

long long RealtimeMicros() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

std::string StationName(long i) {
  char name[24];
  snprintf(name, sizeof name, "s%04ld", i);
  return name;
}

// The p-th percentile (0..100) by the nearest rank.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
  return values[std::max<size_t>(rank, 1) - 1];
}

// --- child processes ---

// Forks and execs argv with the given standard descriptors (-1: /dev/null); the child dies with
// this process.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int null = open("/dev/null", O_RDWR);
  dup2(in >= 0 ? in : null, 0);
  dup2(out >= 0 ? out : null, 1);
  dup2(err >= 0 ? err : null, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

int OpenLog(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

bool Alive(pid_t pid) {
  return waitpid(pid, nullptr, WNOHANG) == 0;
}

// SIGTERM, then SIGKILL after timeout_ms; false when it had to be killed.
bool Stop(pid_t pid, int timeout_ms) {
  kill(pid, SIGTERM);
  double end = bench::NowMs() + timeout_ms;
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (bench::NowMs() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return false;
    }
    SleepMs(10);
  }
  return true;
}

// --- the stand-in and its control lines ---

struct Standin {
  pid_t pid = -1;
  int to = -1, from = -1;
  std::string buffer;
  long long rate_done_us = 0;  // from "rate done", once it came
} standin;

// The next line from fd within timeout_ms, with what came after it kept in buffer.
bool ReadLine(int fd, std::string* buffer, std::string* line, int timeout_ms) {
  double end = bench::NowMs() + timeout_ms;
  for (;;) {
    size_t nl = buffer->find('\n');
    if (nl != std::string::npos) {
      *line = buffer->substr(0, nl);
      buffer->erase(0, nl + 1);
      return true;
    }
    int left = static_cast<int>(end - bench::NowMs());
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) != 1) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    buffer->append(buf, static_cast<size_t>(n));
  }
}

// The next line from the stand-in within timeout_ms; "rate done" lines are noted and skipped.
bool ReadStandinLine(std::string* line, int timeout_ms) {
  double end = bench::NowMs() + timeout_ms;
  for (;;) {
    int left = static_cast<int>(end - bench::NowMs());
    if (!ReadLine(standin.from, &standin.buffer, line, std::max(left, 0))) return false;
    long count;
    long long us;
    if (sscanf(line->c_str(), "rate done %ld %lld", &count, &us) != 2) return true;
    standin.rate_done_us = us;
  }
}

bool TellStandin(const std::string& line) {
  return bench::WriteLine(standin.to, line + "\n");
}

// Requests answered with 0x25 so far; -1 when the stand-in does not answer.
long StandinPolls() {
  std::string line;
  long polls;
  if (!TellStandin("stats") || !ReadStandinLine(&line, 2000) ||
      sscanf(line.c_str(), "stats polls %ld", &polls) != 1)
    return -1;
  return polls;
}

bool StartStandin() {
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv = {FLEET_STANDIN_PATH};
  for (const std::string& a : FleetArguments()) argv.push_back(a);
  standin.pid = Spawn(argv, to[0], from[1], 2);
  close(to[0]);
  close(from[1]);
  standin.to = to[1];
  standin.from = from[0];
  std::string line;
  return ReadStandinLine(&line, 10000) && line == "ready " + std::to_string(fleet.stations);
}

// --- the real stations ---

struct RealStation {
  sandbox::Daemon daemon;
  sandbox::OwnReader reader;
  sandbox::StationRelay relay;
  std::string buffer;  // what came from its cardsim and is not a whole line yet
};
RealStation real[kRealStations];

// The card bench's scripts, but the check answers only for the real cards' site: any other card
// is refused, as on a station that does not know it.
void WriteRealScripts(pid_t station) {
  const std::string sbin = sandbox::StationFile(station, sandbox::kSbinDir);
  sandbox::WriteFile(sbin + "/RFIDControl.sh", "#!/bin/sh\necho ENABLE\n", 0755);
  sandbox::WriteFile(
      sbin + "/CheckCard.sh",
      "#!/bin/sh\ncase \"$1\" in " + SiteText(kRealSite) + "*) echo \"7:bench\" ;; esac\n", 0755);
  sandbox::WriteFile(sbin + "/rfid_short.sh", "#!/bin/sh\nexit 0\n", 0755);
}

bool StartRealStations() {
  for (int i = 0; i < kRealStations; ++i) {
    RealStation* r = &real[i];
    r->reader.program = CARDSIM_PATH;
    if (!sandbox::StartOwnStation(&r->daemon, &r->reader)) return false;
    WriteRealScripts(r->daemon.pid);
    // With a reader rfidd says twice that it waits for connections.
    if (!sandbox::WaitForStation(r->daemon.pid, 10000, 2) ||
        !sandbox::StartRelay(&r->relay, static_cast<uint16_t>(kRealFirstPort + i), r->daemon.pid)) {
      Note("real station %d did not start; its output:\n%s", i + 1,
           sandbox::ReadFile(sandbox::StationFile(r->daemon.pid, "/mnt/rfidd.out")).c_str());
      return false;
    }
  }
  return true;
}

void StopRealStations() {
  for (RealStation& r : real) {
    sandbox::StopRelay(&r.relay);
    if (r.daemon.pid > 0) sandbox::StopDaemon(&r.daemon);
    sandbox::CloseOwnReader(&r.reader);
  }
}

// Has station i's cardsim write the card; the realtime microseconds just before the command
// went out, or -1 when cardsim did not say it wrote the frame. cardsim writes the frame, then
// says so: the write lies between the two, which on this machine is well under a millisecond.
long long WriteRealCard(int i, const std::string& code) {
  RealStation* r = &real[i];
  long long before = RealtimeMicros();
  if (!bench::WriteLine(r->reader.to, "code " + code + "\n")) return -1;
  std::string line;
  while (ReadLine(r->reader.from, &r->buffer, &line, 2000)) {
    if (line.find("code " + code + ":") != std::string::npos) return before;
  }
  return -1;
}

// --- the broker and the subscriber ---

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &size) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

pid_t StartBroker(int port) {
  // Stays root inside the namespace (no user to change to there); nothing is kept on disk, and no
  // queue limit, so that no QoS 1 message of the journal run is dropped at the broker.
  std::string conf = "listener " + std::to_string(port) +
                     " 127.0.0.1\n"
                     "allow_anonymous true\n"
                     "persistence false\n"
                     "user root\n"
                     "max_queued_messages 0\n"
                     "log_dest stderr\n";
  if (!sandbox::WriteFile(kBrokerConf, conf)) return -1;
  int log = OpenLog(kBrokerLog);
  pid_t pid = Spawn({"mosquitto", "-c", kBrokerConf}, -1, log, log);
  close(log);
  return pid;
}

// What the subscriber has seen; written by libmosquitto's thread.
struct Seen {
  std::mutex mutex;
  std::set<std::string> online;
  std::map<std::string, long long> latency_cards;  // code -> receive time, microseconds
  std::set<std::string> refused;                   // latency cards that came as refused
  std::vector<bool> journal_events;                // by site * 65536 + card
  long journal_delivered = 0;
  long long last_journal_us = 0;
  long card_messages = 0;
} seen;

// The value of "key":"..." or "key":N in a flat JSON object; empty when missing.
std::string JsonField(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return "";
  at = json.find(':', at);
  if (at == std::string::npos) return "";
  ++at;
  while (at < json.size() && (json[at] == ' ' || json[at] == '"')) ++at;
  size_t end = json.find_first_of("\",}", at);
  return json.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void OnMessage(struct mosquitto*, void*, const struct mosquitto_message* m) {
  long long now = RealtimeMicros();
  std::string topic = m->topic;
  std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  size_t slash = topic.rfind('/');
  std::string last = topic.substr(slash + 1);
  std::string station = topic.substr(strlen(kPrefix) + 1, slash - strlen(kPrefix) - 1);
  std::lock_guard<std::mutex> lock(seen.mutex);
  if (last == "status") {
    // PREFIX/bridge/status is the bridge's own, no station's.
    if (station == "bridge") return;
    if (payload == "online") {
      seen.online.insert(station);
    } else {
      seen.online.erase(station);
    }
    return;
  }
  if (last != "card") return;
  ++seen.card_messages;
  std::string code = JsonField(payload, "code");
  if (code.size() != 10) return;
  long site = atol(code.substr(0, 5).c_str()), card = atol(code.substr(5).c_str());
  if (site == kLatencySite || site == kRealSite) {
    seen.latency_cards.emplace(code, now);
    if (JsonField(payload, "event_type") != "accepted") seen.refused.insert(code);
    return;
  }
  size_t index = static_cast<size_t>(site * 65536 + card);
  if (index < seen.journal_events.size() && !seen.journal_events[index]) {
    seen.journal_events[index] = true;
    ++seen.journal_delivered;
    seen.last_journal_us = now;
  }
}

struct mosquitto* StartSubscriber(int port) {
  mosquitto_lib_init();
  struct mosquitto* client = mosquitto_new("fleet_bench", true, nullptr);
  if (client == nullptr) return nullptr;
  mosquitto_message_callback_set(client, OnMessage);
  double end = bench::NowMs() + 10000;
  while (mosquitto_connect(client, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    if (bench::NowMs() > end) {
      mosquitto_destroy(client);
      return nullptr;
    }
    SleepMs(50);
  }
  std::string cards = std::string(kPrefix) + "/+/card";
  std::string status = std::string(kPrefix) + "/+/status";
  if (mosquitto_subscribe(client, nullptr, cards.c_str(), 1) != MOSQ_ERR_SUCCESS ||
      mosquitto_subscribe(client, nullptr, status.c_str(), 1) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(client);
    return nullptr;
  }
  return client;
}

// --- measuring a poller ---

struct Window {
  double cpu_ms = -1, sched_ms = -1;  // the poller's CPU time over the window
  double standin_ms = -1;             // the stand-in's, over the same window
  double polls_per_second = -1;       // 0x25 requests the stand-in answered
  long rss_kib = -1;                  // the poller's VmRSS at the end
  bool ok = false;
};

// Waits out the warm-up, then measures pid over the window.
Window Measure(pid_t pid) {
  Window w;
  SleepMs(settings.warm * 1000);
  bench::Cpu a = bench::ReadCpu(pid), sa = bench::ReadCpu(standin.pid);
  long p0 = StandinPolls();
  double t0 = bench::NowSeconds();
  SleepMs(settings.seconds * 1000);
  bench::Cpu b = bench::ReadCpu(pid), sb = bench::ReadCpu(standin.pid);
  long p1 = StandinPolls();
  double took = bench::NowSeconds() - t0;
  w.rss_kib = bench::ReadProcStatus(pid).rss_kib;
  w.ok = a.stat_ms >= 0 && b.stat_ms >= 0 && p0 >= 0 && p1 >= 0 && Alive(pid);
  w.cpu_ms = b.stat_ms - a.stat_ms;
  w.sched_ms = b.sched_ms - a.sched_ms;
  w.standin_ms = sb.stat_ms - sa.stat_ms;
  w.polls_per_second = static_cast<double>(p1 - p0) / took;
  return w;
}

std::string Percent(double ms) {
  return Fixed(ms / (settings.seconds * 1000) * 100, 1) + " %";
}

// --- the bridge ---

struct BridgeRun {
  std::string dir, config, journal;
  pid_t pid = -1;
};

pid_t StartBridge(const BridgeRun& run, int port, const char* log_path,
                  const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {settings.bridge, "--broker",
                                   "mqtt://127.0.0.1:" + std::to_string(port), "--config",
                                   run.config};
  argv.insert(argv.end(), extra.begin(), extra.end());
  int log = OpenLog(log_path);
  pid_t pid = Spawn(argv, -1, log, log);
  close(log);
  return pid;
}

bool WriteBridgeConfig(BridgeRun* run) {
  std::string name = std::string(kDiskParent) + "/fleet_bench.XXXXXX";
  std::vector<char> dir(name.begin(), name.end());
  dir.push_back(0);
  if (mkdtemp(dir.data()) == nullptr) return false;
  run->dir = dir.data();
  run->config = run->dir + "/bridge.conf";
  run->journal = run->dir + "/journal.db";
  std::string text = "# fleet_bench: " + std::to_string(fleet.stations) +
                     " stand-in stations and " + std::to_string(kRealStations) + " real ones\n";
  text += "journal " + run->journal + "\npoll-ms " + std::to_string(kPollMs) + "\n";
  for (long i = 0; i < fleet.stations; ++i)
    text += "station " + StationName(i) + "=" + StationAddressText(fleet, i) + "\n";
  for (int i = 0; i < kRealStations; ++i)
    text += "station " + RealStationName(i) + "=" + RealStationAddress(i) + "\n";
  return sandbox::WriteFile(run->config, text);
}

long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// The number right after the first `key` in line; NAN when missing.
double NumberAfter(const std::string& line, const std::string& key) {
  size_t at = line.find(key);
  if (at == std::string::npos) return NAN;
  const char* start = line.c_str() + at + key.size();
  char* end;
  double value = strtod(start, &end);
  return end == start ? NAN : value;
}

struct Latency {
  std::vector<double> ms, commit_ms, removed_ms;
  int lost = 0;
  // The real stations' cards: from cardsim's write to the subscriber.
  std::vector<double> real_ms;
  int real_lost = 0, refused = 0;
};

// A real station's card on its way: a station holds one event, so its next card waits until
// this one is out (a newer card would replace it), and then a random part of a poll interval.
struct RealSlot {
  std::string code;  // empty: none on its way
  long long written_us = 0;
  double free_at_ms = 0;
};

// Cards on distinct stand-in stations at random moments, and meanwhile the real cards, one at a
// time per real station; each one's time to the subscriber, and the bridge's commit and removal
// times from its log lines written meanwhile.
Latency MeasureLatency() {
  Latency l;
  size_t log_from = sandbox::ReadFile(kBridgeLog).size();
  std::mt19937 random(14);
  std::vector<int> order(static_cast<size_t>(fleet.stations));
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), random);
  std::uniform_real_distribution<double> gap(0, 2.0 * kPollMs / 10), phase(0, kPollMs);
  std::map<std::string, long long> injected;
  int cards = static_cast<int>(std::min<long>(settings.cards, fleet.stations));
  RealSlot slots[kRealStations];
  for (RealSlot& slot : slots) slot.free_at_ms = bench::NowMs() + phase(random);
  int k = 0, real_sent = 0;
  bool standin_failed = false;
  double next_ms = bench::NowMs() + gap(random);
  // A real card's path is rfidd's scripts, a poll and the commit: 10 s without it is a loss.
  double give_up = bench::NowMs() + 10000.0 * (1 + settings.real_cards) + 10000;
  for (;;) {
    double now = bench::NowMs();
    bool real_busy = real_sent < settings.real_cards;
    for (const RealSlot& slot : slots) real_busy = real_busy || !slot.code.empty();
    if ((k >= cards || standin_failed) && !real_busy) break;
    if (now > give_up) {
      Note("latency: gave up waiting for the real cards");
      break;
    }
    if (k < cards && !standin_failed && now >= next_ms) {
      char code[16];
      snprintf(code, sizeof code, "%05d%05d", kLatencySite, k + 1);
      std::string line;
      long long us;
      int station;
      if (!TellStandin("card " + std::to_string(order[static_cast<size_t>(k)]) + " " +
                       std::to_string(kLatencySite) + " " + std::to_string(k + 1) + " accepted " +
                       std::to_string(k % 10000)) ||
          !ReadStandinLine(&line, 2000) ||
          sscanf(line.c_str(), "injected %d %lld", &station, &us) != 2) {
        Note("latency: the stand-in did not take card %d", k + 1);
        standin_failed = true;
      } else {
        injected[code] = us;
        ++k;
        next_ms = now + gap(random);
      }
    }
    for (int i = 0; i < kRealStations; ++i) {
      RealSlot* slot = &slots[i];
      if (!slot->code.empty()) {
        long long got = -1;
        {
          std::lock_guard<std::mutex> lock(seen.mutex);
          auto at = seen.latency_cards.find(slot->code);
          if (at != seen.latency_cards.end()) got = at->second;
        }
        if (got >= 0) {
          l.real_ms.push_back(static_cast<double>(got - slot->written_us) / 1000);
        } else if (now - slot->free_at_ms < 10000) {
          continue;
        } else {
          Note("latency: real card %s on %s lost", slot->code.c_str(), RealStationName(i).c_str());
          ++l.real_lost;
        }
        slot->code.clear();
        slot->free_at_ms = now + phase(random);
      } else if (real_sent < settings.real_cards && now >= slot->free_at_ms) {
        char code[32];
        snprintf(code, sizeof code, "%05d%05d", kRealSite, ++real_sent);
        slot->written_us = WriteRealCard(i, code);
        if (slot->written_us < 0) {
          Note("latency: the cardsim of %s did not write card %s", RealStationName(i).c_str(),
               code);
          ++l.real_lost;
        } else {
          slot->code = code;
          slot->free_at_ms = now;  // from here it counts the time to a loss
        }
      }
    }
    SleepMs(1);
  }
  l.real_lost += settings.real_cards - real_sent;
  // Every card should be out within a poll and its commit; a card still missing after 10 s is
  // counted lost.
  double end = bench::NowMs() + 10000;
  for (;;) {
    size_t arrived = 0;
    {
      std::lock_guard<std::mutex> lock(seen.mutex);
      for (const auto& [code, us] : injected) arrived += seen.latency_cards.count(code);
    }
    if (arrived == injected.size() || bench::NowMs() > end) break;
    SleepMs(50);
  }
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    for (const auto& [code, us] : injected) {
      auto got = seen.latency_cards.find(code);
      if (got == seen.latency_cards.end()) {
        ++l.lost;
      } else {
        l.ms.push_back(static_cast<double>(got->second - us) / 1000);
      }
    }
    for (const std::string& code : seen.refused)
      l.refused += code.rfind(SiteText(kRealSite), 0) == 0;
  }
  l.lost += cards - static_cast<int>(injected.size());
  std::string log = sandbox::ReadFile(kBridgeLog);
  for (const std::string& line : sandbox::SplitLines(log.substr(std::min(log_from, log.size())))) {
    double commit = NumberAfter(line, "committed in ");
    double removed = NumberAfter(line, "removed ");
    if (!std::isnan(commit)) l.commit_ms.push_back(commit);
    if (!std::isnan(removed)) l.removed_ms.push_back(removed);
  }
  return l;
}

struct JournalRun {
  long delivered = 0;
  double seconds = -1;  // from the start of the rate to the last delivery
  double inject_seconds = -1;
  long bytes = 0, wal_bytes = 0;
  double prune_ms = -1;
  long pruned = -1;
};

JournalRun RunJournal(BridgeRun* run, int port) {
  JournalRun j;
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.journal_events.assign(static_cast<size_t>(settings.events), false);
  }
  // Far above what a 250 ms poll can take (4 per second and station): the stand-in holds each
  // card back until its station has no event pending, so the bridge sets the pace.
  double per_second = fleet.stations * 8.0;
  long long start = RealtimeMicros();
  standin.rate_done_us = 0;
  TellStandin("rate " + Fixed(per_second, 0) + " " + std::to_string(settings.events));
  double limit_ms = std::max(120.0, static_cast<double>(settings.events) / 100) * 1000;
  double end = bench::NowMs() + limit_ms;
  long last_count = -1;
  double last_report = bench::NowMs();
  for (;;) {
    SleepMs(200);
    long delivered;
    {
      std::lock_guard<std::mutex> lock(seen.mutex);
      delivered = seen.journal_delivered;
      if (delivered == settings.events)
        j.seconds = static_cast<double>(seen.last_journal_us - start) / 1e6;
    }
    if (delivered == settings.events || bench::NowMs() > end || !Alive(run->pid)) {
      j.delivered = delivered;
      break;
    }
    if (bench::NowMs() - last_report > 5000) {
      Note("journal: %ld of %ld delivered", delivered, settings.events);
      last_report = bench::NowMs();
      // Nothing new for a whole report period: give up early.
      if (delivered == last_count) {
        j.delivered = delivered;
        break;
      }
      last_count = delivered;
    }
  }
  std::string line;
  while (standin.rate_done_us == 0 && ReadStandinLine(&line, 100)) {
  }
  if (standin.rate_done_us > 0)
    j.inject_seconds = static_cast<double>(standin.rate_done_us - start) / 1e6;
  j.bytes = FileSize(run->journal);
  j.wal_bytes = FileSize(run->journal + "-wal");
  if (!Stop(run->pid, 15000)) Note("journal: the bridge did not end on SIGTERM within 15 s");
  run->pid = -1;

  // The restart with --keep-days 0 prunes every delivered row.
  pid_t pid = StartBridge(*run, port, kPruneLog, {"--keep-days", "0"});
  end = bench::NowMs() + 120000;
  while (bench::NowMs() < end && Alive(pid)) {
    for (const std::string& l : sandbox::SplitLines(sandbox::ReadFile(kPruneLog))) {
      if (l.find("journal: pruned") == std::string::npos) continue;
      j.pruned = static_cast<long>(NumberAfter(l, "journal: pruned "));
      size_t ms = l.rfind(" ms");
      size_t from = ms == std::string::npos ? std::string::npos : l.rfind(' ', ms - 1);
      if (from != std::string::npos) j.prune_ms = atof(l.c_str() + from + 1);
    }
    if (j.pruned >= 0) break;
    SleepMs(100);
  }
  Stop(pid, 15000);
  if (j.pruned < 0)
    Note("journal: the restarted bridge's output:\n%s", sandbox::ReadFile(kPruneLog).c_str());
  return j;
}

// --- the table ---

std::vector<bench::Row> rows;

void AddRow(const std::string& name, const std::string& bridge, const std::string& reference,
            const std::string& comparison, const std::string& goal, const std::string& verdict) {
  rows.push_back({name, bridge, reference, comparison, goal, verdict});
}

void PrintTable() {
  printf("| benchmark | bridge | reference | comparison | goal | result |\n");
  printf("|---|---|---|---|---|---|\n");
  for (const bench::Row& r : rows) {
    printf("| %s | %s | %s | %s | %s | %s |\n", r.name.c_str(), r.rfidd.c_str(),
           r.reference.c_str(), r.comparison.c_str(), r.goal.c_str(), r.verdict.c_str());
  }
}

void BridgeRows(const Window& ref, const Window& w, const Latency& l, const JournalRun& j) {
  double ratio = w.cpu_ms / ref.cpu_ms;
  AddRow(PolledText() + " polled every " + std::to_string(kPollMs) + " ms: CPU (utime + stime)",
         Percent(w.cpu_ms), Percent(ref.cpu_ms), Fixed(ratio, 2) + "x", "<= 1.5x",
         bench::Verdict(ratio <= 1.5));
  AddRow("   the same from schedstat", Percent(w.sched_ms), Percent(ref.sched_ms),
         Fixed(w.sched_ms / ref.sched_ms, 2) + "x", "", "");
  // The CPU figures compare only while both pollers poll as often.
  AddRow("   polls answered per second", Fixed(w.polls_per_second, 0),
         Fixed(ref.polls_per_second, 0), "", "within 2 % of the reference",
         bench::Verdict(std::fabs(w.polls_per_second / ref.polls_per_second - 1) <= 0.02));
  double per_station = static_cast<double>(w.rss_kib) / static_cast<double>(Polled());
  AddRow("   resident memory per station (VmRSS / stations)", Fixed(per_station, 1) + " KiB",
         Fixed(static_cast<double>(ref.rss_kib) / static_cast<double>(Polled()), 1) + " KiB",
         Fixed(static_cast<double>(w.rss_kib) / 1024, 1) + " MiB in all", "<= 16 KiB",
         bench::Verdict(per_station <= 16));
  int cards = static_cast<int>(l.ms.size()) + l.lost;
  double median = Median(l.ms), p99 = Percentile(l.ms, 99);
  AddRow("card to MQTT message, median of " + std::to_string(cards), Fixed(median, 2) + " ms",
         "poll " + std::to_string(kPollMs) + " ms", std::to_string(l.lost) + " lost",
         "<= poll + 10 ms", bench::Verdict(l.lost == 0 && median <= kPollMs + 10));
  AddRow("   p99", Fixed(p99, 2) + " ms", "", "worst " + Fixed(bench::Max(l.ms), 2) + " ms",
         "<= poll + 50 ms", bench::Verdict(l.lost == 0 && p99 <= kPollMs + 50));
  if (settings.real_cards > 0) {
    int real_cards = static_cast<int>(l.real_ms.size()) + l.real_lost;
    double real_median = Median(l.real_ms);
    AddRow("card to MQTT message through a real rfidd, median of " + std::to_string(real_cards),
           Fixed(real_median, 2) + " ms",
           "rfidd alone " + Fixed(kRfiddCardMs, 2) + " ms to the pending event",
           "bridge's share " + Fixed(real_median - kRfiddCardMs, 2) + " ms; " +
               std::to_string(l.real_lost) + " lost, " + std::to_string(l.refused) + " refused",
           "none lost, all accepted", bench::Verdict(l.real_lost == 0 && l.refused == 0));
    AddRow("   p99", Fixed(Percentile(l.real_ms, 99), 2) + " ms", "",
           "worst " + Fixed(bench::Max(l.real_ms), 2) + " ms", "", "");
  }
  if (l.commit_ms.empty()) {
    AddRow("   journal commit (fsync included)", "no \"committed in\" lines", "", "", "", "");
  } else {
    AddRow("   journal commit (fsync included), median", Fixed(Median(l.commit_ms), 2) + " ms", "",
           Fixed(Median(l.commit_ms) / median * 100, 1) + " % of the latency", "", "");
    AddRow("   read to removal (0x37), median", Fixed(Median(l.removed_ms), 2) + " ms", "",
           "p99 " + Fixed(Percentile(l.removed_ms, 99), 2) + " ms", "", "");
  }
  AddRow("journal: " + std::to_string(settings.events) + " events written and delivered",
         std::to_string(j.delivered) + " in " + Fixed(j.seconds, 1) + " s",
         "injected in " + Fixed(j.inject_seconds, 1) + " s",
         Fixed(static_cast<double>(j.delivered) / j.seconds, 0) + " events/s", "all delivered",
         bench::Verdict(j.delivered == settings.events));
  AddRow("   journal size (+ -wal)", Fixed(static_cast<double>(j.bytes) / 1048576, 1) + " MiB", "",
         "+ " + Fixed(static_cast<double>(j.wal_bytes) / 1048576, 1) + " MiB", "", "");
  AddRow("   prune with --keep-days 0",
         j.pruned < 0 ? "no \"journal: pruned\" line"
                      : std::to_string(j.pruned) + " events in " + Fixed(j.prune_ms, 1) + " ms",
         "", "", "", "");
}

int Usage() {
  fprintf(stderr,
          "usage: fleet_bench [--stations N] [--first X.Y] [--port P] [--warm S] [--seconds W] "
          "[--cards N] [--real-cards N] [--events N] "
          "[--bridge PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::Enter(argc, argv);
  for (int i = 1; i < argc; ++i) {
    bool has_value = i + 1 < argc;
    std::string option = argv[i];
    int taken = TakeFleetOption(argc, argv, &i, &fleet);
    if (taken < 0) return Usage();
    if (taken > 0) continue;
    if (option == "--warm" && has_value) {
      settings.warm = atof(argv[++i]);
    } else if (option == "--seconds" && has_value) {
      settings.seconds = atof(argv[++i]);
    } else if (option == "--cards" && has_value) {
      settings.cards = atoi(argv[++i]);
    } else if (option == "--real-cards" && has_value) {
      settings.real_cards = atoi(argv[++i]);
    } else if (option == "--events" && has_value) {
      settings.events = atol(argv[++i]);
    } else if (option == "--bridge" && has_value) {
      settings.bridge = argv[++i];
    } else {
      return Usage();
    }
  }
  if (settings.warm < 0 || settings.seconds <= 0 || settings.cards < 1 || settings.real_cards < 0 ||
      settings.events < 1 || settings.events > 65536L * 2)
    return Usage();
  signal(SIGPIPE, SIG_IGN);
  // Each station: the stand-in's listener and its end of each connection, and the poller's end.
  if (!bench::RaiseOpenFilesLimit(fleet.stations * 4L + 200)) {
    Note("cannot raise the open-files limit for %ld stations", fleet.stations);
    return 2;
  }
  int port = FreeLoopbackPort();
  pid_t broker = port > 0 ? StartBroker(port) : -1;
  struct mosquitto* subscriber = broker > 0 ? StartSubscriber(port) : nullptr;
  if (subscriber == nullptr) {
    Note("the broker did not start; its log:\n%s", sandbox::ReadFile(kBrokerLog).c_str());
    return 2;
  }
  if (!StartStandin()) {
    Note("the stand-in did not start");
    return 2;
  }
  // Stopped however main returns.
  struct RealStationsStop {
    ~RealStationsStop() { StopRealStations(); }
  } real_stations_stop;
  if (!StartRealStations()) return 2;
  Note("broker on 127.0.0.1:%d, stand-in with %ld stations, %d real stations on %s upward", port,
       fleet.stations, kRealStations, RealStationAddress(0).c_str());

  // The reference ends by itself a little after the window.
  std::string seconds = Fixed(settings.warm + settings.seconds + 1, 1);
  int ref_out[2];
  if (pipe2(ref_out, O_CLOEXEC) != 0) return 2;
  std::vector<std::string> ref_argv = {POLL_REFERENCE_PATH, "--poll-ms", std::to_string(kPollMs),
                                       "--seconds", seconds};
  for (const std::string& a : FleetArguments()) ref_argv.push_back(a);
  for (int i = 0; i < kRealStations; ++i) {
    ref_argv.push_back("--station");
    ref_argv.push_back(RealStationAddress(i));
  }
  pid_t reference = Spawn(ref_argv, -1, ref_out[1], 2);
  close(ref_out[1]);
  Window ref = Measure(reference);
  int status = 0;
  waitpid(reference, &status, 0);
  char summary[256] = {};
  ssize_t got = read(ref_out[0], summary, sizeof summary - 1);
  close(ref_out[0]);
  if (got > 0 && summary[got - 1] == '\n') summary[got - 1] = 0;
  Note("reference: %s; CPU %.0f ms (schedstat %.1f ms) over %.0f s, %.0f polls/s, VmRSS %ld KiB",
       summary, ref.cpu_ms, ref.sched_ms, settings.seconds, ref.polls_per_second, ref.rss_kib);
  if (!ref.ok || status != 0) {
    Note("the reference did not run through");
    return 2;
  }
  double expected_rate = fleet.stations * 1000.0 / kPollMs;
  AddRow("reference: " + PolledText() + " polled every " + std::to_string(kPollMs) + " ms", "",
         Percent(ref.cpu_ms) + " CPU", "schedstat " + Percent(ref.sched_ms), "", "");
  AddRow("   reference resident memory", "",
         Fixed(static_cast<double>(ref.rss_kib), 0) + " KiB (" +
             Fixed(static_cast<double>(ref.rss_kib) / static_cast<double>(Polled()), 1) +
             " KiB per station)",
         "", "", "");
  AddRow("stand-in: polls answered per second", "", Fixed(ref.polls_per_second, 0),
         "expected " + Fixed(expected_rate, 0), "within 2 %",
         bench::Verdict(std::fabs(ref.polls_per_second / expected_rate - 1) <= 0.02));
  AddRow("   stand-in CPU while polled", "", Percent(ref.standin_ms), "", "", "");

  int exit_status = 0;
  if (access(settings.bridge.c_str(), X_OK) != 0) {
    Note("no bridge at %s: only the reference and the stand-in were measured",
         settings.bridge.c_str());
    AddRow("bridge", "not built: skipped", "", "", "", "");
  } else {
    BridgeRun run;
    if (!WriteBridgeConfig(&run)) {
      Note("cannot write the bridge's configuration under %s", kDiskParent);
      return 2;
    }
    run.pid = StartBridge(run, port, kBridgeLog, {});
    double end = bench::NowMs() + 30000;
    size_t online = 0;
    while (bench::NowMs() < end && Alive(run.pid)) {
      {
        std::lock_guard<std::mutex> lock(seen.mutex);
        online = seen.online.size();
      }
      if (online == static_cast<size_t>(Polled())) break;
      SleepMs(100);
    }
    if (!Alive(run.pid)) {
      Note("the bridge ended at its start; its output:\n%s", sandbox::ReadFile(kBridgeLog).c_str());
      AddRow("bridge", "ended at its start: skipped", "", "", "", "FAIL");
    } else {
      Note("bridge: %zu of %ld stations online", online, Polled());
      Window w = Measure(run.pid);
      Note("bridge: CPU %.0f ms (schedstat %.1f ms), %.0f polls/s, VmRSS %ld KiB", w.cpu_ms,
           w.sched_ms, w.polls_per_second, w.rss_kib);
      Latency l = MeasureLatency();
      Note("latency: %zu cards, median %.2f ms, p99 %.2f ms, %d lost", l.ms.size(), Median(l.ms),
           Percentile(l.ms, 99), l.lost);
      Note(
          "latency through a real rfidd: %zu cards, median %.2f ms, p99 %.2f ms, %d lost, %d "
          "refused",
          l.real_ms.size(), Median(l.real_ms), Percentile(l.real_ms, 99), l.real_lost, l.refused);
      JournalRun j = RunJournal(&run, port);
      Note("journal: %ld delivered in %.1f s, %ld + %ld bytes, pruned %ld in %.1f ms", j.delivered,
           j.seconds, j.bytes, j.wal_bytes, j.pruned, j.prune_ms);
      BridgeRows(ref, w, l, j);
    }
    if (run.pid > 0) Stop(run.pid, 15000);
    std::error_code ignored;
    std::filesystem::remove_all(run.dir, ignored);
  }

  PrintTable();
  for (const bench::Row& r : rows) {
    if (r.verdict == "FAIL") exit_status = 1;
  }
  mosquitto_loop_stop(subscriber, true);
  mosquitto_destroy(subscriber);
  close(standin.to);
  Stop(standin.pid, 5000);
  Stop(broker, 5000);
  return exit_status;
}
