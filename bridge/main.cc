// doorstation-mqtt: card events from the stations' port 1888 to MQTT, and the door and the card
// tables from MQTT to the stations. One thread runs the stations and the journal; libmosquitto
// runs the broker connection on a thread of its own.
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "delivery.h"
#include "discovery.h"
#include "history.h"
#include "journal.h"
#include "mqtt_link.h"
#include "options.h"
#include "stations.h"

namespace {

// Station descriptors carry their station index as the epoll tag (see HandleStationIo below), so
// the two highest values are used to tell the MQTT wake descriptor and the signal descriptor apart
// from them.
constexpr uint64_t kWakeTag = UINT64_MAX;
constexpr uint64_t kSignalTag = UINT64_MAX - 1;
constexpr int64_t kPruneEveryMs = 3600 * 1000;
constexpr int64_t kSweepEveryMs = 10 * 1000;
constexpr int64_t kReminderMs = 60 * 1000;
// How long a clean stop waits for the broker to take the last status messages.
constexpr int kStopWaitMs = 2000;

void Prune(int keep_days) {
  int64_t started = MonotonicMs();
  // The cutoff is wall-clock now minus keep_days days, for example 30 days gives 2592000 seconds
  // earlier; the int64 cast keeps the product from overflowing int.
  long pruned = JournalPrune(static_cast<int64_t>(time(nullptr)) - int64_t{keep_days} * 86400);
  if (pruned < 0) {
    printf("journal: cannot prune: %s\n", JournalError());
  } else {
    printf("journal: pruned %ld events older than %d days in %lld ms\n", pruned, keep_days,
           static_cast<long long>(MonotonicMs() - started));
  }
}

void PublishDiscovery(const BridgeOptions& options) {
  for (const StationOption& station : options.stations) {
    for (const DiscoveryMessage& m :
         DiscoveryMessages(options.ha_prefix, options.prefix, station.name)) {
      // Every discovery message is published retained, so Home Assistant finds it even when it
      // starts after the bridge.
      MqttPublish(m.topic, m.payload, true);
    }
  }
}

// The broker's side of the loop: connection changes, acknowledgements and commands.
void HandleMqttEvents(const BridgeOptions& options, bool* connected, int64_t now_ms) {
  std::vector<MqttEvent> events;
  TakeMqttEvents(&events);
  for (const MqttEvent& e : events) {
    switch (e.kind) {
      // Once connected, the bridge status comes first, then discovery and the station statuses,
      // and pending deliveries are resumed last.
      case MqttEvent::kConnected:
        printf("broker: connected to %s:%d\n", options.broker_host.c_str(), options.broker_port);
        *connected = true;
        MqttPublish(options.prefix + "/bridge/status", "online", true);
        if (options.ha_discovery) PublishDiscovery(options);
        PublishStationStatuses();
        DeliveryConnected(true, now_ms);
        break;
      case MqttEvent::kDisconnected:
        // Whether the loop was connected before tells a lost connection apart from a failed
        // connection attempt.
        if (*connected) printf("broker: disconnected: %s; trying again\n", e.reason.c_str());
        if (!*connected) printf("broker: cannot connect: %s; trying again\n", e.reason.c_str());
        *connected = false;
        DeliveryConnected(false, now_ms);
        break;
      case MqttEvent::kPublished:
        // The message id of the publish is passed on so that delivery can mark the matching
        // journal event delivered or deal with a refusal.
        DeliveryAcknowledged(e.mid, e.accepted, e.reason);
        break;
      case MqttEvent::kMessage: {
        if (options.ha_discovery && e.topic == options.ha_prefix + "/status") {
          // Home Assistant announces "online" when it restarts; the discovery configs are sent
          // again then.
          if (e.payload == "online") PublishDiscovery(options);
          break;
        }
        // PREFIX/NAME/open or PREFIX/NAME/cards: nothing else is subscribed to.
        std::string head = options.prefix + "/";
        if (e.topic.compare(0, head.size(), head) != 0) break;
        // For example, with prefix "doors", the topic "doors/front/open" gives name "front" and
        // leaf "open", and "doors/front" gives an empty leaf.
        std::string rest = e.topic.substr(head.size());
        size_t slash = rest.find('/');
        std::string name = rest.substr(0, slash);
        std::string leaf = slash == std::string::npos ? "" : rest.substr(slash + 1);
        if (e.retained) {
          // A command kept by the broker from some time ago must never open a door now.
          printf("broker: ignored a retained command on %s\n", e.topic.c_str());
          break;
        }
        // Only whether the leaf is "open" is passed on; a false result means the name matched none
        // of the bridge's stations.
        if (!StationCommand(name, leaf == "open", e.payload, now_ms)) {
          printf("broker: a command for %s, which is no station of this bridge\n", name.c_str());
        }
        break;
      }
    }
  }
}

int Run(const BridgeOptions& options) {
  // Line buffering sends each log line out at once, even when stdout is a file or a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // The stop signals are read from a descriptor; blocked before libmosquitto's thread starts,
  // so that they reach only the loop.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  // A write to a closed connection then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  int signal_fd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);

  std::string error;
  if (!OpenJournal(options.journal, &error)) {
    fprintf(stderr, "doorstation-mqtt: journal %s: %s\n", options.journal.c_str(), error.c_str());
    return 1;
  }
  // Pruning runs before the undelivered events are read, and only delivered rows are deleted.
  Prune(options.keep_days);
  SetTopicPrefix(options.prefix);
  std::vector<JournalEvent> undelivered;
  if (!JournalUndelivered(&undelivered)) {
    fprintf(stderr, "doorstation-mqtt: journal %s: %s\n", options.journal.c_str(), JournalError());
    return 1;
  }
  if (!undelivered.empty()) printf("journal: %zu events to deliver\n", undelivered.size());
  // Undelivered events are queued before the broker connection starts, so that they go out once it
  // connects.
  for (const JournalEvent& e : undelivered) QueueDelivery(e);

  if (!StartMqtt(options, &error)) {
    fprintf(stderr, "doorstation-mqtt: %s\n", error.c_str());
    return 1;
  }
  int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, MqttWakeFd(), &ev);
  ev.data.u64 = kSignalTag;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, signal_fd, &ev);
  SetUpStations(options, epoll_fd);
  printf("doorstation-mqtt: %zu stations, broker %s:%d%s, prefix %s, journal %s\n", StationCount(),
         options.broker_host.c_str(), options.broker_port, options.tls ? " (TLS)" : "",
         options.prefix.c_str(), options.journal.c_str());

  bool connected = false;
  // The library retries a broker it cannot reach without a word: the loop says so now and then.
  int64_t unreachable_since = MonotonicMs();
  int64_t next_reminder = unreachable_since + kReminderMs;
  int64_t next_prune = MonotonicMs() + kPruneEveryMs;
  int64_t next_sweep = MonotonicMs() + kSweepEveryMs;
  bool running = true;
  std::vector<struct epoll_event> ready(256);
  while (running) {
    int64_t now = MonotonicMs();
    // The loop sleeps until the nearest deadline; the reminder counts only while disconnected, and
    // a negative station deadline means that no station timer is due. With a sweep due in 4000 ms
    // and a station deadline in 1500 ms, it waits 1500 ms.
    int64_t wake = std::min(next_prune, next_sweep);
    if (!connected) wake = std::min(wake, next_reminder);
    int64_t station = NextStationDeadline();
    if (station >= 0) wake = std::min(wake, station);
    // A deadline already past gives a timeout of 0, so epoll_wait returns at once.
    int timeout = static_cast<int>(std::max<int64_t>(0, wake - now));
    int n = epoll_wait(epoll_fd, ready.data(), static_cast<int>(ready.size()), timeout);
    // The time is read again after the wait, so that handlers and timers see the time they
    // actually run at.
    now = MonotonicMs();
    for (int i = 0; i < n; ++i) {
      uint64_t tag = ready[i].data.u64;
      if (tag == kSignalTag) {
        struct signalfd_siginfo info;
        if (read(signal_fd, &info, sizeof info) == sizeof info) {
          printf("doorstation-mqtt: %s: stopping\n", strsignal(static_cast<int>(info.ssi_signo)));
          running = false;
        }
      } else if (tag == kWakeTag) {
        HandleMqttEvents(options, &connected, now);
      } else {
        HandleStationIo(static_cast<size_t>(tag), ready[i].events, now);
      }
    }
    RunStationTimers(now);
    // unreachable_since is -1 while connected; the first pass after a disconnect starts the count,
    // and after that a reminder is printed every kReminderMs.
    if (connected) {
      unreachable_since = -1;
    } else if (unreachable_since < 0) {
      unreachable_since = now;
      next_reminder = now + kReminderMs;
    } else if (now >= next_reminder) {
      printf("broker: not connected to %s:%d for %lld s; trying again\n",
             options.broker_host.c_str(), options.broker_port,
             static_cast<long long>((now - unreachable_since) / 1000));
      next_reminder = now + kReminderMs;
    }
    if (now >= next_sweep) {
      DeliverySweep(now);
      next_sweep = now + kSweepEveryMs;
    }
    if (now >= next_prune) {
      Prune(options.keep_days);
      next_prune = now + kPruneEveryMs;
    }
  }
  // Offline statuses are sent only when there is a connection to send them on; StopMqtt then waits
  // up to kStopWaitMs before stations and journal close.
  if (connected) PublishStationsOffline();
  StopMqtt(kStopWaitMs);
  CloseStations();
  CloseJournal();
  printf("doorstation-mqtt: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Help and bad settings end the run here: 0 and 1.
  auto ends = [](OptionsResult r) { return r != OptionsResult::kRun; };
  auto status = [](OptionsResult r) { return r == OptionsResult::kHelp ? 0 : 1; };
  if (argc > 1 && strcmp(argv[1], "history") == 0) {
    HistoryOptions history;
    // The arguments are shifted by one so that the history parser sees "history" in the place of
    // the program name.
    OptionsResult r = ParseHistoryOptions(argc - 1, argv + 1, &history);
    return ends(r) ? status(r) : RunHistory(history);
  }
  BridgeOptions options;
  OptionsResult r = ParseBridgeOptions(argc, argv, &options);
  return ends(r) ? status(r) : Run(options);
}
