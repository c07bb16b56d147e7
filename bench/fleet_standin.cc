// fleet_standin: a fleet of stations' rfidd on one machine, for the bridge's benchmark. One
// single-threaded epoll loop listens on N loopback addresses and answers each as rfidd does:
// 0x25 the event frame while the station has one pending, else the acknowledgement; 0x37 clears
// it; 0x21 the relay frame; everything else the acknowledgement. As rfidd, each received chunk is
// one request: a chunk that is not a whole frame gets no reply.
//   fleet_standin [--stations N] [--first X.Y] [--port P]
// Stations are 127.X.Y, 127.X.Y+1, ... (default 127.0.1.1 upward, port 1888); run it in a
// private network namespace. Once all listen it prints "ready N". Control lines on standard input:
//   card I SITE CARD accepted|refused USER   a card on station I (0-based); prints
//                                            "injected I USEC" (CLOCK_REALTIME microseconds)
//   rate PER_SECOND COUNT                    COUNT cards at that rate, each on the next station
//                                            without a pending event; prints "rate done COUNT USEC"
//   stats                                    prints "stats polls P events E removals R other O
//                                            connections C"
// The program ends when standard input closes.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fleet_addresses.h"
#include "frames.h"
#include "rfid_state.h"
#include "wire_format.h"

namespace {

// The daemon's receive size and listen backlog, so that both see the same chunks and bursts.
constexpr size_t kReceiveSize = 2000;
constexpr int kBacklog = 3;

struct Station {
  std::array<uint8_t, kEventFrameSize> frame = kEventFrameTemplate;
  bool pending = false;
  uint8_t last_address = 0;  // of the station's most recent request, as rfidd keeps it
};

std::vector<Station> stations;
// Per descriptor: the station it belongs to (-1: none), and whether it is that station's listener.
std::vector<int> station_of;
std::vector<bool> is_listener;
int epoll_fd = -1;
int timer_fd = -1;

long polls = 0, events = 0, removals = 0, others = 0, connections = 0;

// The steady rate of cards: how many are asked for and how many went out since it began.
struct Rate {
  double per_second = 0;
  long count = 0;
  long injected = 0;
  double start = 0;
  size_t cursor = 0;  // the station tried next
} rate;

long long RealtimeMicros() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

double MonotonicSeconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Watch(int fd, int station, bool listener) {
  if (static_cast<size_t>(fd) >= station_of.size()) {
    station_of.resize(static_cast<size_t>(fd) + 1024, -1);
    is_listener.resize(station_of.size(), false);
  }
  station_of[static_cast<size_t>(fd)] = station;
  is_listener[static_cast<size_t>(fd)] = listener;
  struct epoll_event e = {};
  e.events = EPOLLIN;
  e.data.fd = fd;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e);
}

void Forget(int fd) {
  station_of[static_cast<size_t>(fd)] = -1;
  close(fd);  // also leaves the epoll set
}

// What the reader thread writes when a card is read and checked.
void RecordCard(Station* s, uint16_t site, uint16_t card, bool accepted, uint16_t user) {
  PutField16(s->frame.data(), kEventSiteHighAt, site);
  PutField16(s->frame.data(), kEventCardHighAt, card);
  s->frame[kEventCodeAt] = accepted ? kEventAccepted : kEventRefused;
  // A refused card leaves the user bytes of the card before, as the daemon does.
  if (accepted) PutField16(s->frame.data(), kEventUserHighAt, user);
  s->pending = true;
}

// The reply to one received chunk, as rfidd builds it; 0 bytes: none.
size_t Answer(Station* s, const uint8_t* m, size_t n, uint8_t* out) {
  if (n == 0 || m[kStartAt] != kFrameStart) return 0;
  if (n <= m[kLengthAt]) return 0;
  s->last_address = m[kAddressAt];
  switch (m[kCodeAt]) {
    case kCommandRelay:
      ++others;
      BuildRelayFrame(out);
      return kRelayFrameSize;
    case kCommandReadClock: {
      ++others;
      time_t now = time(nullptr);
      struct tm local;
      localtime_r(&now, &local);
      BuildClockFrame(out, local, s->last_address);
      return kClockFrameSize;
    }
    case kCommandReportEvent:
      ++polls;
      if (s->pending) {
        ++events;
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        StampEventFrame(s->frame.data(), local, s->last_address);
        memcpy(out, s->frame.data(), kEventFrameSize);
        return kEventFrameSize;
      }
      break;
    case kCommandRemoveEvent:
      ++removals;
      s->pending = false;
      break;
    default:
      ++others;
      break;
  }
  memcpy(out, kAckFrame, kAckFrameSize);
  return kAckFrameSize;
}

void Serve(int fd) {
  uint8_t in[kReceiveSize];
  ssize_t n = recv(fd, in, sizeof in, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    Forget(fd);
    return;
  }
  uint8_t out[kMaxFrameSize];
  size_t size = Answer(&stations[static_cast<size_t>(station_of[static_cast<size_t>(fd)])], in,
                       static_cast<size_t>(n), out);
  // The replies are a few bytes on a fresh socket buffer; a client that lets them pile up has
  // stopped reading and is dropped, as rfidd drops it after its send time-out.
  if (size > 0 && send(fd, out, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) Forget(fd);
}

void Accept(int listener) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  ++connections;
  Watch(fd, station_of[static_cast<size_t>(listener)], false);
}

void ArmTimer(bool on) {
  struct itimerspec t = {};
  if (on) t.it_interval.tv_nsec = t.it_value.tv_nsec = 1000000;
  timerfd_settime(timer_fd, 0, &t, nullptr);
}

// Cards of the steady rate that are due by now, each on the next station without a pending event
// (a pending one would be overwritten and lost, as on a real station).
void InjectDue() {
  uint64_t expirations;
  if (read(timer_fd, &expirations, sizeof expirations) < 0) return;
  long due = static_cast<long>((MonotonicSeconds() - rate.start) * rate.per_second) + 1;
  if (due > rate.count) due = rate.count;
  size_t tried = 0;
  while (rate.injected < due && tried < stations.size()) {
    Station* s = &stations[rate.cursor];
    rate.cursor = (rate.cursor + 1) % stations.size();
    ++tried;
    if (s->pending) continue;
    long serial = rate.injected++;
    RecordCard(s, static_cast<uint16_t>(serial / 65536), static_cast<uint16_t>(serial % 65536),
               true, static_cast<uint16_t>(serial % 10000));
    tried = 0;
  }
  if (rate.injected == rate.count) {
    ArmTimer(false);
    printf("rate done %ld %lld\n", rate.count, RealtimeMicros());
  }
}

void Control(const char* line) {
  unsigned long i, site, card, user;
  char verdict[16];
  double per_second;
  long count;
  if (sscanf(line, "card %lu %lu %lu %15s %lu", &i, &site, &card, verdict, &user) == 5) {
    if (i >= stations.size() || site > 65535 || card > 65535 || user > 65535) {
      printf("error %s\n", line);
      return;
    }
    RecordCard(&stations[i], static_cast<uint16_t>(site), static_cast<uint16_t>(card),
               strcmp(verdict, "accepted") == 0, static_cast<uint16_t>(user));
    printf("injected %lu %lld\n", i, RealtimeMicros());
  } else if (sscanf(line, "rate %lf %ld", &per_second, &count) == 2 && per_second > 0 &&
             count > 0) {
    rate = Rate{per_second, count, 0, MonotonicSeconds(), rate.cursor};
    ArmTimer(true);
  } else if (strcmp(line, "stats") == 0) {
    printf("stats polls %ld events %ld removals %ld other %ld connections %ld\n", polls, events,
           removals, others, connections);
  } else {
    printf("error %s\n", line);
  }
}

// Reads standard input and runs its whole lines; false once it closed.
bool ReadControl() {
  static std::string pending;
  char buf[4096];
  ssize_t n = read(0, buf, sizeof buf);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  pending.append(buf, static_cast<size_t>(n));
  size_t end;
  while ((end = pending.find('\n')) != std::string::npos) {
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    Control(line.c_str());
  }
  return true;
}

int Listen(uint32_t address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, kBacklog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Usage() {
  fprintf(stderr, "usage: fleet_standin [--stations N] [--first X.Y] [--port P]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FleetAddresses fleet;
  for (int i = 1; i < argc; ++i) {
    if (TakeFleetOption(argc, argv, &i, &fleet) != 1) return Usage();
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // A listener and at least one connection per station, and a few to spare.
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  Watch(0, -1, false);
  Watch(timer_fd, -1, false);
  stations.resize(static_cast<size_t>(fleet.stations));
  for (long i = 0; i < fleet.stations; ++i) {
    int fd = Listen(StationAddress(fleet, i), fleet.port);
    if (fd < 0) {
      fprintf(stderr, "fleet_standin: cannot listen on %s:%u: %s\n",
              StationAddressText(fleet, i).c_str(), fleet.port, strerror(errno));
      return 1;
    }
    Watch(fd, static_cast<int>(i), true);
  }
  printf("ready %ld\n", fleet.stations);

  struct epoll_event ready[256];
  for (;;) {
    int n = epoll_wait(epoll_fd, ready, 256, -1);
    if (n < 0 && errno != EINTR) return 1;
    for (int k = 0; k < n; ++k) {
      int fd = ready[k].data.fd;
      if (fd == 0) {
        if (!ReadControl()) return 0;
      } else if (fd == timer_fd) {
        InjectDue();
      } else if (is_listener[static_cast<size_t>(fd)]) {
        Accept(fd);
      } else if (station_of[static_cast<size_t>(fd)] >= 0) {
        Serve(fd);
      }
    }
  }
}
