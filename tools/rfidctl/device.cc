/*
 * Keeps one TCP connection to a device: it resolves and connects within a deadline, sends one
 * request and reads back one reply frame, as many bytes as the frame's length calls for.
 * OpenDevice must succeed before Exchange or Ask is used. CloseDevice releases the socket and sets
 * fd back to -1, so calling it twice does no harm. Ask encodes the request with the --address byte
 * and hands it to Exchange. Exchange keeps reading until ReplyBytesMissing reports the frame
 * complete, and checks each chunk with ReplyFrameProblem. Every error goes through Report, which
 * prints it or, when keep_error is set, keeps it in the Device.
 */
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

// The monotonic clock means a change of the wall clock cannot stretch or cut a deadline; for
// example 5 s and 250000000 ns give 5250 ms.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for events on fd until deadline. Returns 1 when ready, 0 at the deadline, -1 on error.
int WaitFor(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - NowMs();
    // A deadline that has already passed returns 0 here. Otherwise poll would get a negative
    // timeout, which waits without end.
    if (left <= 0) return 0;
    struct pollfd p = {fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
  }
}

// Connects one resolved address; returns the socket or -1 with errno set.
int ConnectAddress(const struct addrinfo* ai, int64_t deadline) {
  // The socket is non-blocking, so connect returns at once with EINPROGRESS and the wait is
  // bounded by the deadline rather than the system's own connect time-out.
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
  // ETIMEDOUT marks a deadline reached, which OpenDevice reports as no answer within --timeout.
  // Otherwise errno is the socket's pending error, or the errno that poll or getsockopt left.
  errno = ready == 0 ? ETIMEDOUT : (error != 0 ? error : errno);
  return -1;
}

// strerror's buffer is shared between threads; sync runs one connection per thread.
std::string ErrorText(int error) {
  char buffer[128];
  // This is the GNU strerror_r, which returns a pointer to the text, either in buffer or a static
  // string. The text is copied into the returned string before buffer goes out of scope.
  return strerror_r(error, buffer, sizeof buffer);
}

// Prints "rfidctl: <message>", or keeps the message for the station's line; returns status.
int Report(Device* d, int status, const char* format, ...) __attribute__((format(printf, 3, 4)));
int Report(Device* d, int status, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (!d->keep_error) return Fail(status, "%s", message);
  d->error = message;
  return status;
}

}  // namespace

Device DeviceAt(const std::string& host, int port) {
  Device d;
  d.host = host;
  d.port = port;
  d.name = host + ":" + std::to_string(port);
  return d;
}

int OpenDevice(Device* d) {
  struct addrinfo hints = {};
  // AF_UNSPEC lets a name resolve to IPv4 and IPv6 addresses alike. AI_NUMERICSERV is set because
  // the port is always passed as digits.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* list = nullptr;
  std::string port = std::to_string(d->port);
  int r = getaddrinfo(d->host.c_str(), port.c_str(), &hints, &list);
  if (r != 0) {
    return Report(d, kExitConnect, "cannot connect to %s: %s", d->name.c_str(),
                  r == EAI_SYSTEM ? ErrorText(errno).c_str() : gai_strerror(r));
  }
  // All the resolved addresses share one deadline, so trying several of them still ends within
  // --timeout.
  int64_t deadline = NowMs() + options.timeout_ms;
  int error = 0;
  // The loop stops at the first address that connects, so d->fd must be -1 on entry. error keeps
  // the errno of the last address that failed.
  for (struct addrinfo* ai = list; ai != nullptr && d->fd < 0; ai = ai->ai_next) {
    d->fd = ConnectAddress(ai, deadline);
    if (d->fd < 0) error = errno;
  }
  freeaddrinfo(list);
  if (d->fd >= 0) return kExitOk;
  if (error == ETIMEDOUT) {
    return Report(d, kExitConnect, "cannot connect to %s: no answer within %d ms", d->name.c_str(),
                  options.timeout_ms);
  }
  return Report(d, kExitConnect, "cannot connect to %s: %s", d->name.c_str(),
                ErrorText(error).c_str());
}

void CloseDevice(Device* d) {
  if (d->fd >= 0) close(d->fd);
  d->fd = -1;
}

int WrongReply(Device* d, const Reply& reply, const char* what, const char* format, ...) {
  char why[256];
  va_list args;
  va_start(args, format);
  vsnprintf(why, sizeof why, format, args);
  va_end(args);
  return Report(d, kExitBadReply, "malformed reply from %s to %s: %s: %s", d->name.c_str(), what,
                why, HexBytes(reply.bytes, reply.size).c_str());
}

int Exchange(Device* d, const uint8_t* request, size_t n, Reply* reply, const char* what) {
  reply->size = 0;
  // With MSG_NOSIGNAL, a connection the device already closed gives an error here instead of a
  // SIGPIPE that would end the process.
  ssize_t sent = send(d->fd, request, n, MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(n)) {
    // A short write would reach the device as two requests; it never happens to a frame this
    // small on a fresh connection, but it must not go unnoticed.
    return Report(d, kExitConnect, "cannot send %s to %s: %s", what, d->name.c_str(),
                  sent < 0 ? ErrorText(errno).c_str() : "short write");
  }
  int64_t deadline = NowMs() + options.timeout_ms;
  for (size_t missing = ReplyBytesMissing(*reply); missing > 0;
       missing = ReplyBytesMissing(*reply)) {
    size_t need = reply->size + missing;
    int ready = WaitFor(d->fd, POLLIN, deadline);
    if (ready == 0 && reply->size == 0) {
      return Report(d, kExitTimeout, "no reply from %s to %s within %d ms", d->name.c_str(), what,
                    options.timeout_ms);
    }
    if (ready == 0) {
      return WrongReply(d, *reply, what, "cut short, %zu of %zu bytes within %d ms", reply->size,
                        need, options.timeout_ms);
    }
    // recv asks for only the missing bytes, so nothing after this frame is read. When poll failed,
    // got is -1 and errno is the one poll set.
    ssize_t got = ready < 0 ? -1 : recv(d->fd, reply->bytes + reply->size, missing, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      return Report(d, kExitBadReply, "no reply from %s to %s: %s", d->name.c_str(), what,
                    ErrorText(errno).c_str());
    }
    if (got == 0 && reply->size == 0) {
      return Report(d, kExitBadReply, "no reply from %s to %s: the connection was closed",
                    d->name.c_str(), what);
    }
    if (got == 0) {
      return WrongReply(d, *reply, what, "connection closed after %zu of %zu bytes", reply->size,
                        need);
    }
    reply->size += static_cast<size_t>(got);
    char why[128];
    // Each chunk is checked as it arrives, so a wrong start byte or length fails at once instead
    // of waiting out the time-out for bytes that would not help.
    if (ReplyFrameProblem(*reply, why, sizeof why)) return WrongReply(d, *reply, what, "%s", why);
  }
  return kExitOk;
}

int Ask(Device* d, uint8_t command, const uint8_t* data, size_t data_size, Reply* reply,
        const char* what) {
  uint8_t request[kMaxFrameSize];
  size_t n = EncodeRequest(options.address, command, data, data_size, request);
  return Exchange(d, request, n, reply, what);
}

bool IsAck(const Reply& r) {
  return IsAckReply(r.bytes, r.size);
}

int ExpectAck(Device* d, const Reply& r, const char* what) {
  if (IsAck(r)) return kExitOk;
  return WrongReply(d, r, what, "reply code 0x%02X with length %u, expected an acknowledgement",
                    r.bytes[kCodeAt], r.bytes[kLengthAt]);
}
