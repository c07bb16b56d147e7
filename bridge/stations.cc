/*
 * Keeps one non-blocking TCP link per configured station and moves each through the states down,
 * connecting, ready and waiting, driven by epoll readiness and by a min-heap of per-station
 * deadlines. Each request sets a reply deadline; ReadReply assembles the reply frame, and
 * ReplyComplete dispatches it by the request in flight. An event found by a poll is journalled
 * before its removal is requested, held in `unremoved` until the removal is acknowledged, and then
 * queued for delivery. MQTT commands wait in a per-station queue and run one request per step
 * between polls. Every failure goes through LinkDown, which closes the socket, fails queued
 * commands and schedules a reconnect with doubling backoff.
 */
#include "stations.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "commands.h"
#include "delivery.h"
#include "event_format.h"
#include "frames.h"
#include "journal.h"
#include "mqtt_link.h"
#include "replies.h"

namespace {

// The two timeouts match the "3 s" wording of the messages in RunStationTimers, so both must
// change together.
constexpr int kConnectTimeoutMs = 3000;
constexpr int kReplyTimeoutMs = 3000;
// The reconnect delay runs 1, 2, 4, 8 and 16 s, then stays at 30 s; Connected resets it to the
// first value.
constexpr int kFirstBackoffMs = 1000;
constexpr int kLastBackoffMs = 30000;
// The address byte passed to EncodeRequest with every request.
constexpr uint8_t kRequestAddress = 0x01;
// A sync reports its progress about this many times.
constexpr size_t kProgressSteps = 10;

// kReady is connected with no request in flight; kWaiting is a request sent and its reply awaited,
// with the reply timeout as the deadline.
enum class Link : uint8_t { kDown, kConnecting, kReady, kWaiting };
// The last status put on MQTT, so that PublishStatus can skip repeats; kNothing until the first
// one.
enum class Published : uint8_t { kNothing, kOnline, kOffline };

// A queued MQTT command. A sync first clears the table, then stores its entries one per request,
// with `stored` indexing the next entry to send.
struct Command {
  enum Kind { kOpen, kSet, kClear, kSync } kind;
  std::string id;
  std::vector<CardEntry> entries;
  size_t stored = 0;     // entries acknowledged so far
  bool cleared = false;  // a sync's clear is acknowledged
};

struct Station {
  std::string name;
  std::string host;
  int port = 0;
  // Filled once by Resolve; an address_size of 0 means it is not resolved yet.
  struct sockaddr_storage address;
  socklen_t address_size = 0;
  int fd = -1;
  Link link = Link::kDown;
  Published published = Published::kNothing;
  // 0 when nothing is in flight; ReplyComplete dispatches on this value, and Send sets it together
  // with kWaiting.
  uint8_t request = 0;  // the command of the request in flight
  int backoff_ms = kFirstBackoffMs;
  // The only deadline that counts for this station; heap entries with another time are stale, and
  // it is -1 while RunStationTimers handles it.
  int64_t deadline_ms = 0;
  int64_t next_poll_ms = 0;
  ReplyFrame reply;
  // The event read and journalled but not yet removed from the station, also one found in the
  // journal at start.
  std::unique_ptr<JournalEvent> unremoved;
  bool unremoved_queued = false;  // already queued for delivery
  // Monotonic microseconds, used only for the timings that EventRemoved logs.
  int64_t read_us = 0;
  int64_t committed_us = 0;
  // Null rather than empty: CommandStepDone resets it when the last command is popped.
  std::unique_ptr<std::deque<Command>> commands;
  // Results of card commands, sent once a poll that finds no event has had the table saved.
  std::unique_ptr<std::vector<std::string>> saved_results;
};

// Sized once in SetUpStations and never resized, so references into it and IndexOf stay valid; the
// index is both the epoll tag and the deadline key.
std::vector<Station> stations;
std::unordered_map<std::string, size_t> by_name;
int epoll_fd = -1;
int poll_ms = 250;
// Deadlines of the stations, earliest first; an entry whose time is no longer its station's
// deadline is stale and skipped.
using Deadline = std::pair<int64_t, size_t>;
// std::greater turns the priority queue into a min-heap, so top() is the earliest deadline.
std::priority_queue<Deadline, std::vector<Deadline>, std::greater<Deadline>> deadlines;

// Pushes a new entry instead of updating the old one; older entries go stale because deadline_ms
// no longer matches them.
void SetDeadline(Station& s, size_t index, int64_t at_ms) {
  s.deadline_ms = at_ms;
  deadlines.push({at_ms, index});
}

// Pointer arithmetic, so s must be an element of stations, not a copy.
size_t IndexOf(const Station& s) {
  return static_cast<size_t>(&s - stations.data());
}

// Retained, so a client that subscribes later still sees the last status; repeats of the same
// status are not published again.
void PublishStatus(Station& s, Published status) {
  if (s.published == status) return;
  s.published = status;
  MqttPublish(StationTopic(s.name, "status"), status == Published::kOnline ? "online" : "offline",
              true);
}

// A null error means success; ResultJson then gets an empty error text.
void PublishResult(const Station& s, const std::string& id, const char* error) {
  MqttPublish(StationTopic(s.name, "result"),
              ResultJson(id, error == nullptr, error == nullptr ? "" : error), false);
}

const char* CommandName(const Command& c) {
  switch (c.kind) {
    case Command::kOpen:
      return "open";
    case Command::kSet:
      return "cards set";
    case Command::kClear:
      return "cards clear";
    case Command::kSync:
      return "cards sync";
  }
  return "command";
}

// Each queued command gets a failure result. Cards already stored but not yet saved get a separate
// message, because they did reach the station.
void FailCommands(Station& s, const std::string& why) {
  if (s.commands) {
    for (const Command& c : *s.commands) {
      printf("station %s: %s failed: %s\n", s.name.c_str(), CommandName(c), why.c_str());
      PublishResult(s, c.id, why.c_str());
    }
    s.commands.reset();
  }
  if (s.saved_results) {
    // Stored, but the save was not seen: the station keeps the change in memory until it is.
    for (const std::string& id : *s.saved_results) {
      PublishResult(s, id, ("stored, but not yet saved: " + why).c_str());
    }
    s.saved_results.reset();
  }
}

// Backoff example: with backoff_ms 4000 the reconnect is due at now+4000 and the next delay
// becomes 8000; from 16000 it becomes min(32000, 30000) = 30000.
void LinkDown(Station& s, const std::string& why, int64_t now_ms) {
  if (s.fd >= 0) {
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s.fd, nullptr);
    close(s.fd);
    s.fd = -1;
  }
  if (s.published != Published::kOffline) {
    printf("station %s: offline: %s\n", s.name.c_str(), why.c_str());
  }
  PublishStatus(s, Published::kOffline);
  FailCommands(s, "station " + s.name + " is offline: " + why);
  if (s.unremoved && !s.unremoved_queued) {
    // Journalled, so it is delivered; when the station still reports it after the reconnect,
    // it is known by its fields and only removed.
    QueueDelivery(*s.unremoved);
    s.unremoved_queued = true;
  }
  // Any later reply bytes are then unsolicited, and request 0 matches no case in ReplyComplete.
  s.link = Link::kDown;
  s.request = 0;
  SetDeadline(s, IndexOf(s), now_ms + s.backoff_ms);
  s.backoff_ms = std::min(s.backoff_ms * 2, kLastBackoffMs);
}

// Resolves once and keeps only the first address that getaddrinfo returns; later reconnects reuse
// it. AI_NUMERICSERV tells getaddrinfo that the port string is a number.
bool Resolve(Station& s, std::string* why) {
  if (s.address_size != 0) return true;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* list = nullptr;
  std::string port = std::to_string(s.port);
  int r = getaddrinfo(s.host.c_str(), port.c_str(), &hints, &list);
  if (r != 0) {
    *why = std::string("cannot resolve ") + s.host + ": " + gai_strerror(r);
    return false;
  }
  memcpy(&s.address, list->ai_addr, list->ai_addrlen);
  s.address_size = list->ai_addrlen;
  freeaddrinfo(list);
  return true;
}

// The state and the reply deadline are set before the send. If the send fails, LinkDown replaces
// that deadline with the reconnect one. Clearing reply.size starts the frame assembly afresh for
// this request.
void Send(Station& s, uint8_t command, const uint8_t* data, size_t size, int64_t now_ms) {
  uint8_t frame[kMaxFrameSize];
  size_t n = EncodeRequest(kRequestAddress, command, data, size, frame);
  s.request = command;
  s.reply.size = 0;
  s.link = Link::kWaiting;
  SetDeadline(s, IndexOf(s), now_ms + kReplyTimeoutMs);
  // The station takes each received chunk as one request: a short write would split it.
  ssize_t sent = send(s.fd, frame, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent != static_cast<ssize_t>(n)) {
    LinkDown(s, sent < 0 ? std::string("cannot send: ") + strerror(errno) : "short write", now_ms);
  }
}

// Example with poll_ms 250: due at 1000 and sent at 1030 gives a next poll at max(1250, 1030) =
// 1250; after a stall until 2000 it gives 2000, so missed polls are not sent in a burst.
void SendPoll(Station& s, int64_t now_ms) {
  // Polls keep their rhythm from the moment each was due, not from when its reply came.
  s.next_poll_ms = std::max(s.next_poll_ms + poll_ms, now_ms);
  Send(s, kCommandReportEvent, nullptr, 0, now_ms);
}

// The next step of the command at the head of the queue.
void SendCommandStep(Station& s, int64_t now_ms) {
  // The caller guarantees a non-null, non-empty queue; only Ready calls this, after checking.
  Command& c = s.commands->front();
  switch (c.kind) {
    case Command::kOpen: {
      const uint8_t data[1] = {kRelayOn};
      Send(s, kCommandRelay, data, sizeof data, now_ms);
      return;
    }
    case Command::kClear:
      Send(s, kCommandClearCards, nullptr, 0, now_ms);
      return;
    // Once the clear is acknowledged, a sync reuses the set step with entries[stored]. An empty
    // sync is done right after its clear, so it never reaches the indexing.
    case Command::kSync:
      if (!c.cleared) {
        Send(s, kCommandClearCards, nullptr, 0, now_ms);
        return;
      }
      [[fallthrough]];
    case Command::kSet: {
      const CardEntry& e = c.entries[c.stored];
      uint8_t data[kSetCardDataSize];
      PutSetCardData(data, e.user, e.site, e.card);
      Send(s, kCommandSetCard, data, sizeof data, now_ms);
      return;
    }
  }
}

// Between requests: a poll when one is due, else the next command step, else wait.
void Ready(Station& s, int64_t now_ms) {
  s.link = Link::kReady;
  s.request = 0;
  // Polls come before commands, so a long sync still lets events be collected between its steps.
  if (now_ms >= s.next_poll_ms) {
    SendPoll(s, now_ms);
  } else if (s.commands && !s.commands->empty()) {
    SendCommandStep(s, now_ms);
  } else {
    // Idle until the next poll; RunStationTimers calls Ready again at that time.
    SetDeadline(s, IndexOf(s), s.next_poll_ms);
  }
}

// The non-blocking connect reports completion as writability, hence EPOLLOUT; the connect deadline
// covers a peer that never answers.
void StartConnect(Station& s, int64_t now_ms) {
  std::string why;
  if (!Resolve(s, &why)) {
    LinkDown(s, why, now_ms);
    return;
  }
  s.fd = socket(s.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) {
    LinkDown(s, std::string("cannot make a socket: ") + strerror(errno), now_ms);
    return;
  }
  int one = 1;
  setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct epoll_event ev = {};
  ev.events = EPOLLOUT;
  ev.data.u64 = IndexOf(s);
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s.fd, &ev);
  s.link = Link::kConnecting;
  SetDeadline(s, IndexOf(s), now_ms + kConnectTimeoutMs);
  if (connect(s.fd, reinterpret_cast<struct sockaddr*>(&s.address), s.address_size) != 0 &&
      errno != EINPROGRESS) {
    LinkDown(s, strerror(errno), now_ms);
  }
}

// SO_ERROR gives the outcome of the non-blocking connect; only then is the socket switched to
// EPOLLIN. Setting next_poll_ms to now makes the first step a poll.
void Connected(Station& s, int64_t now_ms) {
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
  if (error != 0) {
    LinkDown(s, strerror(error), now_ms);
    return;
  }
  struct epoll_event ev = {};
  ev.events = EPOLLIN;
  ev.data.u64 = IndexOf(s);
  epoll_ctl(epoll_fd, EPOLL_CTL_MOD, s.fd, &ev);
  s.backoff_ms = kFirstBackoffMs;
  printf("station %s: online (%s:%d)\n", s.name.c_str(), s.host.c_str(), s.port);
  PublishStatus(s, Published::kOnline);
  s.next_poll_ms = now_ms;
  Ready(s, now_ms);
}

// The user is compared only for accepted cards, because refused events are journalled with user
// -1.
bool SameCard(const JournalEvent& a, const CardEvent& b) {
  return a.accepted == b.accepted && a.site == b.site && a.card == b.card &&
         (!b.accepted || a.user == b.user);
}

void LogEvent(const Station& s, const JournalEvent& e, const char* how) {
  printf("station %s: event %lld: %s card %05d%05d", s.name.c_str(), static_cast<long long>(e.id),
         e.accepted ? "accepted" : "refused", e.site, e.card);
  if (e.accepted) printf(" user %d", e.user);
  printf("; %s\n", how);
}

void EventReported(Station& s, const CardEvent& card, int64_t now_ms) {
  int64_t read_us = MonotonicUs();
  if (s.unremoved && SameCard(*s.unremoved, card)) {
    // Journalled before, and its removal was not seen: the same event, not a second card.
    s.read_us = read_us;
    s.committed_us = read_us;
    Send(s, kCommandRemoveEvent, nullptr, 0, now_ms);
    return;
  }
  if (s.unremoved) {
    // The station reports another card: the journalled one is no longer there.
    JournalMarkRemoved(s.unremoved->id);
    s.unremoved.reset();
  }
  auto event = std::make_unique<JournalEvent>();
  event->station = s.name;
  event->accepted = card.accepted;
  event->user = card.accepted ? card.user : -1;
  event->site = card.site;
  event->card = card.card;
  // On this path the event is neither journalled nor removed from the station.
  if (!FrameTimeToIso(card.time, &event->time_text, &event->time)) {
    LinkDown(s, "an event with a time that does not exist", now_ms);
    return;
  }
  if (!JournalAdd(event.get())) {
    // Left on the station, where it waits for the next poll: only a card read meanwhile
    // would replace it.
    printf("journal: cannot record an event of station %s: %s; left on the station\n",
           s.name.c_str(), JournalError());
    // next_poll_ms was already advanced by SendPoll, so this waits one interval before polling
    // again.
    SetDeadline(s, IndexOf(s), s.next_poll_ms);
    s.link = Link::kReady;
    s.request = 0;
    return;
  }
  s.read_us = read_us;
  s.committed_us = MonotonicUs();
  s.unremoved = std::move(event);
  s.unremoved_queued = false;
  // Removed at once: a card read between the poll and this removal would be removed with it.
  Send(s, kCommandRemoveEvent, nullptr, 0, now_ms);
}

// unremoved is non-null here: a removal is only requested after it is set, at either of the two
// Send calls in EventReported. A failed journal mark is only logged, and the event is still
// delivered.
void EventRemoved(Station& s, int64_t now_ms) {
  int64_t removed_us = MonotonicUs();
  JournalEvent& e = *s.unremoved;
  if (!JournalMarkRemoved(e.id)) {
    printf("journal: cannot mark event %lld removed: %s\n", static_cast<long long>(e.id),
           JournalError());
  }
  e.removed = true;
  char how[128];
  snprintf(how, sizeof how, "committed in %.2f ms, removed %.2f ms after the read",
           (s.committed_us - s.read_us) / 1000.0, (removed_us - s.read_us) / 1000.0);
  LogEvent(s, e, how);
  // Skipped when LinkDown or SetUpStations has already queued it, so it is not delivered twice.
  if (!s.unremoved_queued) QueueDelivery(e);
  s.unremoved.reset();
  Ready(s, now_ms);
}

// Progress example for a sync of 25 entries: step = max(1, 25/10) = 2, so progress is published
// after the clear (0), at 2, 4, up to 24, and at 25. With 5 entries the step is 1; with none,
// nothing is published.
void CommandStepDone(Station& s, int64_t now_ms) {
  Command& c = s.commands->front();
  bool done = true;
  if (c.kind == Command::kSync) {
    if (!c.cleared) {
      c.cleared = true;
    } else {
      ++c.stored;
    }
    size_t step = std::max<size_t>(1, c.entries.size() / kProgressSteps);
    if (c.cleared && (c.stored % step == 0 || c.stored == c.entries.size()) && !c.entries.empty()) {
      MqttPublish(StationTopic(s.name, "result"), SyncProgressJson(c.stored, c.entries.size()),
                  false);
    }
    done = c.stored == c.entries.size();
  } else if (c.kind == Command::kSet) {
    // A set carries one entry, so it is done after its single acknowledgement.
    done = ++c.stored == c.entries.size();
  }
  if (done) {
    if (c.kind == Command::kOpen) {
      printf("station %s: open: door relay switched\n", s.name.c_str());
      PublishResult(s, c.id, nullptr);
    } else {
      // The station writes its table file at the next poll that finds no event pending.
      if (!s.saved_results) s.saved_results = std::make_unique<std::vector<std::string>>();
      s.saved_results->push_back(c.id);
      printf("station %s: %s: stored, %zu card(s)\n", s.name.c_str(), CommandName(c), c.stored);
      // Forces a poll next, because the station saves its table only at a poll that finds no
      // event.
      s.next_poll_ms = now_ms;
    }
    s.commands->pop_front();
    if (s.commands->empty()) s.commands.reset();
  }
  Ready(s, now_ms);
}

void Saved(Station& s) {
  if (!s.saved_results) return;
  for (const std::string& id : *s.saved_results) PublishResult(s, id, nullptr);
  s.saved_results.reset();
}

// Dispatches on the request in flight; its reply decoders and acknowledgement checks decide
// between moving on and dropping the link.
void ReplyComplete(Station& s, int64_t now_ms) {
  const uint8_t* f = s.reply.bytes;
  size_t n = s.reply.size;
  char why[192];
  switch (s.request) {
    case kCommandReportEvent: {
      CardEvent card;
      switch (DecodeReportReply(f, n, &card, why, sizeof why)) {
        case ReportReply::kNoEvent:
          // No event reported, so this is the point where the station saves its table and the
          // stored card commands can be confirmed by Saved.
          if (s.unremoved) {
            // The journal held it as not removed, and the station has nothing: it was.
            JournalMarkRemoved(s.unremoved->id);
            s.unremoved.reset();
          }
          Saved(s);
          Ready(s, now_ms);
          return;
        case ReportReply::kEvent:
          EventReported(s, card, now_ms);
          return;
        case ReportReply::kMalformed:
          LinkDown(s, std::string("malformed reply to a poll: ") + why, now_ms);
          return;
      }
      return;
    }
    case kCommandRemoveEvent:
      if (!IsAckReply(f, n)) {
        LinkDown(s, "the removal of an event was not acknowledged", now_ms);
        return;
      }
      EventRemoved(s, now_ms);
      return;
    case kCommandRelay:
      if (!IsRelayReply(f, n)) {
        LinkDown(s, "malformed reply to the relay command", now_ms);
        return;
      }
      CommandStepDone(s, now_ms);
      return;
    case kCommandSetCard:
    case kCommandClearCards:
      if (!IsAckReply(f, n)) {
        LinkDown(s, "a card command was not acknowledged", now_ms);
        return;
      }
      CommandStepDone(s, now_ms);
      return;
  }
}

// Asks recv only for the bytes the frame still lacks, so bytes that follow the frame are not taken
// into it. The loop runs until the frame completes, the socket has no more data, or the link
// drops.
void ReadReply(Station& s, int64_t now_ms) {
  for (;;) {
    size_t missing = ReplyBytesMissing(s.reply);
    if (s.link != Link::kWaiting) missing = 1;  // nothing is expected: see what comes
    ssize_t got = recv(s.fd, s.reply.bytes + s.reply.size, missing, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      LinkDown(s, got == 0 ? "the station closed the connection" : strerror(errno), now_ms);
      return;
    }
    if (s.link != Link::kWaiting) {
      LinkDown(s, "bytes that answer no request", now_ms);
      return;
    }
    s.reply.size += static_cast<size_t>(got);
    char why[128];
    if (ReplyFrameProblem(s.reply, why, sizeof why)) {
      LinkDown(s, std::string("malformed reply: ") + why, now_ms);
      return;
    }
    // ReplyComplete may send the next request, which resets reply.size, so this returns instead of
    // reading on.
    if (ReplyBytesMissing(s.reply) == 0) {
      ReplyComplete(s, now_ms);
      return;
    }
  }
}

}  // namespace

// Fills the stations, the name index and any unremoved journal row. Example of the start spread: 4
// stations with poll_ms 250 are first due at now+0, 62, 125 and 187 ms.
void SetUpStations(const BridgeOptions& options, int fd) {
  epoll_fd = fd;
  poll_ms = options.poll_ms;
  stations.resize(options.stations.size());
  int64_t now_ms = MonotonicMs();
  for (size_t i = 0; i < stations.size(); ++i) {
    Station& s = stations[i];
    s.name = options.stations[i].name;
    s.host = options.stations[i].host;
    s.port = options.stations[i].port;
    by_name[s.name] = i;
    JournalEvent unremoved;
    if (JournalUnremoved(s.name, &unremoved)) {
      // Delivered already, or among the undelivered events queued at start.
      s.unremoved = std::make_unique<JournalEvent>(unremoved);
      s.unremoved_queued = true;
    }
    // Spread over the first poll interval, so that a large estate is not polled in bursts.
    SetDeadline(s, i, now_ms + static_cast<int64_t>(i) * poll_ms / stations.size());
  }
}

size_t StationCount() {
  return stations.size();
}

// Drops stale entries lazily and leaves the valid one on the heap; RunStationTimers pops it when
// it is due.
int64_t NextStationDeadline() {
  while (!deadlines.empty()) {
    const Deadline& d = deadlines.top();
    if (stations[d.second].deadline_ms == d.first) return d.first;
    deadlines.pop();
  }
  return -1;
}

// deadline_ms is set to -1 before the handler runs, so the only valid deadline afterwards is the
// one the handler sets.
void RunStationTimers(int64_t now_ms) {
  while (!deadlines.empty() && deadlines.top().first <= now_ms) {
    Deadline d = deadlines.top();
    deadlines.pop();
    Station& s = stations[d.second];
    if (s.deadline_ms != d.first) continue;
    s.deadline_ms = -1;
    switch (s.link) {
      case Link::kDown:
        StartConnect(s, now_ms);
        break;
      case Link::kConnecting:
        LinkDown(s, "no connection within 3 s", now_ms);
        break;
      case Link::kWaiting:
        LinkDown(s, "no reply within 3 s", now_ms);
        break;
      // Reached when an idle wait ends: Ready either polls or starts a queued command step.
      case Link::kReady:
        Ready(s, now_ms);
        break;
    }
  }
}

// The index is the epoll tag. Events for a station whose link is already closed are ignored. While
// connecting, any event goes to Connected, which reads SO_ERROR and decides.
void HandleStationIo(size_t index, uint32_t events, int64_t now_ms) {
  if (index >= stations.size()) return;
  Station& s = stations[index];
  if (s.fd < 0) return;
  if (s.link == Link::kConnecting) {
    Connected(s, now_ms);
    return;
  }
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ReadReply(s, now_ms);
}

// True whenever the name is a station, even when the command is refused or fails; each of those
// outcomes is reported on the result topic.
bool StationCommand(const std::string& name, bool open, const std::string& payload,
                    int64_t now_ms) {
  auto it = by_name.find(name);
  if (it == by_name.end()) return false;
  Station& s = stations[it->second];
  Command c;
  if (open) {
    c.kind = Command::kOpen;
    c.id = OpenCommandId(payload.data(), payload.size());
  } else {
    CardCommand parsed;
    std::string error;
    if (!ParseCardCommand(payload.data(), payload.size(), &parsed, &error)) {
      printf("station %s: cards command refused: %s\n", s.name.c_str(), error.c_str());
      PublishResult(s, parsed.id, error.c_str());
      return true;
    }
    c.id = parsed.id;
    switch (parsed.kind) {
      case CardCommandKind::kSet:
        c.kind = Command::kSet;
        c.entries.push_back(parsed.entry);
        break;
      case CardCommandKind::kClear:
        c.kind = Command::kClear;
        break;
      case CardCommandKind::kSync:
        c.kind = Command::kSync;
        c.entries = std::move(parsed.entries);
        break;
    }
  }
  // Commands are not kept for a link that is not up: they fail at once. While a request is in
  // flight (kWaiting) they are queued, and Ready picks them up after the reply.
  if (s.link == Link::kDown || s.link == Link::kConnecting) {
    std::string why = "station " + s.name + " is offline";
    printf("station %s: %s failed: %s\n", s.name.c_str(), CommandName(c), why.c_str());
    PublishResult(s, c.id, why.c_str());
    return true;
  }
  if (!s.commands) s.commands = std::make_unique<std::deque<Command>>();
  s.commands->push_back(std::move(c));
  // Only a station that is idle is kicked; in kWaiting the reply handling reaches Ready on its
  // own.
  if (s.link == Link::kReady) Ready(s, now_ms);
  return true;
}

// Publishes directly instead of through PublishStatus, whose repeat check would otherwise suppress
// it; stations that never published are skipped.
void PublishStationStatuses() {
  for (Station& s : stations) {
    if (s.published == Published::kNothing) continue;
    MqttPublish(StationTopic(s.name, "status"),
                s.published == Published::kOnline ? "online" : "offline", true);
  }
}

void PublishStationsOffline() {
  for (Station& s : stations) PublishStatus(s, Published::kOffline);
}

// Only the descriptors are closed; the published status and queued commands are left as they are.
void CloseStations() {
  for (Station& s : stations) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
  }
}
