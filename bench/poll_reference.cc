// poll_reference: the least that polling a fleet of stations costs, the CPU baseline the bridge is
// held against. One thread, one epoll loop, one TCP connection per station; each station gets a
// 0x25 every poll interval, the stations' polls spread evenly over the interval, and every reply
// is read and checked; an event frame is decoded and removed at once with 0x37. No MQTT, no
// journal, no logging.
//   poll_reference [--stations N] [--first X.Y] [--port P] [--station A.B.C.D:PORT]...
//                  [--poll-ms MS] [--seconds S]
// Stations are 127.X.Y upward as for fleet_standin (default 127.0.1.1, port 1888, 250 ms), then
// each --station (real rfidd instances beside the stand-in, polled as the bridge polls them). After
// S seconds (default 20) it prints "polls P replies R events E removals M skipped K errors X" and
// ends; a station still waiting for its last reply when its next poll is due skips that poll.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "fleet_addresses.h"
#include "frames.h"
#include "replies.h"
#include "wire_format.h"

namespace {

constexpr uint8_t kAddress = 1;

struct Link {
  struct sockaddr_in address = {};
  int fd = -1;
  bool waiting = false;   // a request is out and its reply not yet whole
  bool removing = false;  // that request is the 0x37 after an event
  ReplyFrame reply;
};

std::vector<Link> links;
int epoll_fd = -1;
FleetAddresses fleet;
uint8_t report[kFrameOverhead], removal[kFrameOverhead];

long polls = 0, replies = 0, events = 0, removals = 0, skipped = 0, errors = 0;

double NowSeconds() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void Drop(Link* link) {
  ++errors;
  close(link->fd);
  link->fd = -1;
  link->waiting = link->removing = false;
  link->reply.size = 0;
}

// A blocking connect: on loopback the kernel completes it at once, whether or not the server has
// accepted yet.
bool Connect(size_t i) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const struct sockaddr_in& addr = links[i].address;
  if (fd < 0 || connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    ++errors;
    return false;
  }
  struct epoll_event e = {};
  e.events = EPOLLIN;
  e.data.u64 = i;
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &e);
  links[i].fd = fd;
  return true;
}

bool Send(Link* link, const uint8_t* frame) {
  if (send(link->fd, frame, kFrameOverhead, MSG_NOSIGNAL) == static_cast<ssize_t>(kFrameOverhead))
    return true;
  Drop(link);
  return false;
}

void Poll(size_t i) {
  Link* link = &links[i];
  if (link->fd < 0 && !Connect(i)) return;
  if (link->waiting) {
    ++skipped;
    return;
  }
  ++polls;
  link->waiting = Send(link, report);
}

// One request is out at a time, so whatever arrives belongs to its reply.
void Receive(size_t i) {
  Link* link = &links[i];
  ReplyFrame* r = &link->reply;
  ssize_t n = recv(link->fd, r->bytes + r->size, sizeof r->bytes - r->size, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0 || !link->waiting) {
    Drop(link);
    return;
  }
  r->size += static_cast<size_t>(n);
  char why[128];
  if (ReplyFrameProblem(*r, why, sizeof why)) {
    Drop(link);
    return;
  }
  if (ReplyBytesMissing(*r) > 0) return;
  if (r->size != static_cast<size_t>(r->bytes[kLengthAt]) + kLengthUncounted) {
    Drop(link);
    return;
  }
  ++replies;
  bool removed = link->removing;
  CardEvent event;
  ReportReply kind = removed ? ReportReply::kNoEvent
                             : DecodeReportReply(r->bytes, r->size, &event, why, sizeof why);
  bool ack = IsAckReply(r->bytes, r->size);
  r->size = 0;
  link->waiting = link->removing = false;
  if (removed) {
    if (!ack) {
      Drop(link);
      return;
    }
    ++removals;
  } else if (kind == ReportReply::kEvent) {
    ++events;
    link->waiting = link->removing = Send(link, removal);
  } else if (kind == ReportReply::kMalformed) {
    Drop(link);
  }
}

int Usage() {
  fprintf(stderr,
          "usage: poll_reference [--stations N] [--first X.Y] [--port P] "
          "[--station A.B.C.D:PORT]... [--poll-ms MS] [--seconds S]\n");
  return 2;
}

struct sockaddr_in Address(uint32_t host, uint16_t port) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(host);
  return addr;
}

// A.B.C.D:PORT; false when it is not that.
bool ParseStation(const char* text, struct sockaddr_in* addr) {
  unsigned a, b, c, d, port;
  char end;
  if (sscanf(text, "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &end) != 5 || a > 255 || b > 255 ||
      c > 255 || d > 255 || port < 1 || port > 65535)
    return false;
  *addr = Address(a << 24 | b << 16 | c << 8 | d, static_cast<uint16_t>(port));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long poll_ms = 250;
  double seconds = 20;
  std::vector<struct sockaddr_in> others;
  for (int i = 1; i < argc; ++i) {
    int taken = TakeFleetOption(argc, argv, &i, &fleet);
    if (taken < 0) return Usage();
    if (taken > 0) continue;
    if (strcmp(argv[i], "--poll-ms") == 0 && i + 1 < argc) {
      poll_ms = atol(argv[++i]);
    } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = atof(argv[++i]);
    } else if (strcmp(argv[i], "--station") == 0 && i + 1 < argc) {
      struct sockaddr_in addr;
      if (!ParseStation(argv[++i], &addr)) return Usage();
      others.push_back(addr);
    } else {
      return Usage();
    }
  }
  if (poll_ms < 1 || seconds <= 0) return Usage();
  long count = fleet.stations + static_cast<long>(others.size());
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  EncodeRequest(kAddress, kCommandReportEvent, nullptr, 0, report);
  EncodeRequest(kAddress, kCommandRemoveEvent, nullptr, 0, removal);
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  links.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < links.size(); ++i) {
    long k = static_cast<long>(i);
    links[i].address = k < fleet.stations ? Address(StationAddress(fleet, k), fleet.port)
                                          : others[static_cast<size_t>(k - fleet.stations)];
    Connect(i);
  }

  // Poll number k goes to station k mod N at start + k * interval / N.
  double interval = static_cast<double>(poll_ms) / 1000;
  double start = NowSeconds(), end = start + seconds;
  long next = 0;
  struct epoll_event ready[256];
  for (;;) {
    double now = NowSeconds();
    if (now >= end) break;
    while (start + static_cast<double>(next) * interval / static_cast<double>(count) <= now) {
      Poll(static_cast<size_t>(next % count));
      ++next;
    }
    double due = start + static_cast<double>(next) * interval / static_cast<double>(count);
    if (due > end) due = end;
    int timeout_ms = static_cast<int>(std::ceil((due - now) * 1000));
    int n = epoll_wait(epoll_fd, ready, 256, timeout_ms);
    for (int k = 0; k < n; ++k) Receive(static_cast<size_t>(ready[k].data.u64));
  }
  printf("polls %ld replies %ld events %ld removals %ld skipped %ld errors %ld\n", polls, replies,
         events, removals, skipped, errors);
  return 0;
}
