#include "station_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "sandbox.h"
#include "wait.h"

namespace sandbox {
namespace {

// Waits for fd (and other, when given) or the stop pipe; true when fd or other is ready. No time
// limit: a poller may leave a connection quiet for long, and StopRelay ends the wait.
bool Wait(StationRelay* relay, int fd, int other = -1) {
  struct pollfd p[3] = {{relay->stop[0], POLLIN, 0}, {fd, POLLIN, 0}, {other, POLLIN, 0}};
  for (;;) {
    int n = poll(p, 3, -1);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && p[0].revents == 0;
  }
}

// Passes on what from has for to; false once from has ended.
bool Pass(int from, int to) {
  uint8_t buf[4096];
  ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  return n > 0 && WriteAll(to, Bytes(buf, buf + n));
}

void Relay(StationRelay* relay) {
  // Sockets belong to the namespace of the thread that makes them.
  if (setns(relay->netns, CLONE_NEWNET) != 0) return;
  while (Wait(relay, relay->listen_fd)) {
    int client = accept4(relay->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    int device = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1888);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(device, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      while (Wait(relay, client, device)) {
        if (!Pass(client, device) || !Pass(device, client)) break;
      }
    }
    close(device);
    close(client);
  }
}

}  // namespace

bool StartRelay(StationRelay* relay, uint16_t port, pid_t station) {
  relay->netns =
      open(("/proc/" + std::to_string(station) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  relay->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (relay->netns < 0 || pipe2(relay->stop, O_CLOEXEC) != 0 ||
      bind(relay->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(relay->listen_fd, 4) != 0) {
    return false;
  }
  relay->thread = std::thread(Relay, relay);
  return true;
}

void StopRelay(StationRelay* relay) {
  if (relay->thread.joinable()) {
    (void)!write(relay->stop[1], "x", 1);
    relay->thread.join();
  }
  for (int* fd : {&relay->netns, &relay->listen_fd, &relay->stop[0], &relay->stop[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

std::string StationFile(pid_t station, const std::string& path) {
  return "/proc/" + std::to_string(station) + "/root" + path;
}

bool WaitForStation(pid_t station, int timeout_ms, int times) {
  return WaitUntil(
      [&] {
        return CountOf(ReadFile(StationFile(station, "/mnt/rfidd.out")),
                       "Waiting for incoming connections...") >= times;
      },
      timeout_ms);
}

}  // namespace sandbox
