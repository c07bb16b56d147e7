#include "device.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "frames.h"
#include "rfidctl.h"

namespace {

int device_fd = -1;
std::string device_name;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for events on fd until deadline. Returns 1 when ready, 0 at the deadline, -1 on error.
int WaitFor(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return 0;
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
}

// Connects one resolved address; returns the socket or -1 with errno set.
int ConnectAddress(const struct addrinfo* ai, int64_t deadline) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return -1;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  int ready = WaitFor(fd, POLLOUT, deadline);
  int error = 0;
  socklen_t len = sizeof error;
  if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) {
    return fd;
  }
  close(fd);
  errno = ready == 0 ? ETIMEDOUT : (error != 0 ? error : errno);
  return -1;
}

}  // namespace

const char* DeviceName() {
  if (device_name.empty()) device_name = options.host + ":" + std::to_string(options.port);
  return device_name.c_str();
}

int OpenDevice() {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* list = nullptr;
  std::string port = std::to_string(options.port);
  int r = getaddrinfo(options.host.c_str(), port.c_str(), &hints, &list);
  if (r != 0) {
    return Fail(kExitConnect, "cannot connect to %s: %s", DeviceName(),
                r == EAI_SYSTEM ? strerror(errno) : gai_strerror(r));
  }
  int64_t deadline = NowMs() + options.timeout_ms;
  int error = 0;
  for (struct addrinfo* ai = list; ai != nullptr && device_fd < 0; ai = ai->ai_next) {
    device_fd = ConnectAddress(ai, deadline);
    if (device_fd < 0) error = errno;
  }
  freeaddrinfo(list);
  if (device_fd >= 0) return kExitOk;
  if (error == ETIMEDOUT) {
    return Fail(kExitConnect, "cannot connect to %s: no answer within %d ms", DeviceName(),
                options.timeout_ms);
  }
  return Fail(kExitConnect, "cannot connect to %s: %s", DeviceName(), strerror(error));
}

void CloseDevice() {
  if (device_fd >= 0) close(device_fd);
  device_fd = -1;
}

int WrongReply(const Reply& reply, const char* what, const char* format, ...) {
  char why[256];
  va_list args;
  va_start(args, format);
  vsnprintf(why, sizeof why, format, args);
  va_end(args);
  return Fail(kExitBadReply, "malformed reply from %s to %s: %s: %s", DeviceName(), what, why,
              HexBytes(reply.bytes, reply.size).c_str());
}

int Exchange(const uint8_t* request, size_t n, Reply* reply, const char* what) {
  reply->size = 0;
  ssize_t sent = send(device_fd, request, n, MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(n)) {
    // A short write would reach the device as two requests; it never happens to a frame this
    // small on a fresh connection, but it must not go unnoticed.
    return Fail(kExitConnect, "cannot send %s to %s: %s", what, DeviceName(),
                sent < 0 ? strerror(errno) : "short write");
  }
  int64_t deadline = NowMs() + options.timeout_ms;
  for (size_t missing = ReplyBytesMissing(*reply); missing > 0;
       missing = ReplyBytesMissing(*reply)) {
    size_t need = reply->size + missing;
    int ready = WaitFor(device_fd, POLLIN, deadline);
    if (ready == 0 && reply->size == 0) {
      return Fail(kExitTimeout, "no reply from %s to %s within %d ms", DeviceName(), what,
                  options.timeout_ms);
    }
    if (ready == 0) {
      return WrongReply(*reply, what, "cut short, %zu of %zu bytes within %d ms", reply->size, need,
                        options.timeout_ms);
    }
    ssize_t got = ready < 0 ? -1 : recv(device_fd, reply->bytes + reply->size, missing, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      return Fail(kExitBadReply, "no reply from %s to %s: %s", DeviceName(), what, strerror(errno));
    }
    if (got == 0 && reply->size == 0) {
      return Fail(kExitBadReply, "no reply from %s to %s: the connection was closed", DeviceName(),
                  what);
    }
    if (got == 0) {
      return WrongReply(*reply, what, "connection closed after %zu of %zu bytes", reply->size,
                        need);
    }
    reply->size += static_cast<size_t>(got);
    char why[128];
    if (ReplyFrameProblem(*reply, why, sizeof why)) return WrongReply(*reply, what, "%s", why);
  }
  return kExitOk;
}
