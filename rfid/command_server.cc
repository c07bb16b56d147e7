#include "command_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "protocol.h"
#include "small_stack.h"

namespace {

// A client that vanished without a word frees its thread after about 90 s, not two hours.
void EnableKeepalive(int fd) {
  int on = 1, idle = 60, interval = 10, count = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// A client that stops reading its replies frees its thread once a reply has waited this long.
void SetSendTimeout(int fd) {
  struct timeval timeout = {kSendTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// One write of the whole frame; a client gone away must not raise SIGPIPE, and its receive loop
// notices the end. False only when the client has stopped reading: the connection's send
// time-out ran out (or only part of the frame went), which is reported; the caller then closes.
bool SendReply(int connection, const uint8_t* frame, size_t n) {
  // The request's log lines are handed over before its reply (written, or queued behind a write).
  LogBatchFlush();
  ssize_t r = send(connection, frame, n, MSG_NOSIGNAL);
  if (r == static_cast<ssize_t>(n)) return true;
  if (r >= 0) errno = EAGAIN;
  if (errno != EAGAIN && errno != EWOULDBLOCK) return true;
  perror("send failed");
  return false;
}

void* ConnectionThread(void* arg) {
  ServeConnection(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  return nullptr;
}

bool IsResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// While accepts keep failing (out of descriptors) the loop retries ten times a second: the log
// gets the first failure, then one line a minute.
void ReportAcceptFailure(FailureRun* failures, int err) {
  int count = CountFailure(failures, NowMs());
  if (count == 0) return;
  errno = err;
  if (failures->total == 1) {
    perror("accept failed");
  } else {
    char reason[128];
    fprintf(stderr, "accept failed: %s (%d failures since the last line)\n",
            strerror_r(err, reason, sizeof reason), count);
  }
}

}  // namespace

void ServeConnection(int connection) {
  uint8_t client_message[kReceiveBufferSize] = {};
  // Holds the hex dump of a full chunk and the protocol's lines; only what is used gets touched.
  char log_batch[kReceiveBufferSize * 16 + 2048];
  LogBatchBegin(log_batch, sizeof log_batch);
  for (;;) {
    ssize_t read_size = recv(connection, client_message, sizeof client_message, 0);
    if (read_size > 0) {
      LogHexDump(client_message, static_cast<int>(read_size));
      ControllerReply reply = HandleControllerFrame(client_message, static_cast<int>(read_size));
      bool reading = reply.size == 0 || SendReply(connection, reply.bytes, reply.size);
      LogBatchFlush();
      memset(client_message, 0, sizeof client_message);
      if (reading) continue;
      LogBatchEnd();
      close(connection);
      return;
    }
    LogBatchEnd();
    if (read_size == 0) {
      puts("Client disconnected");
      fflush(stdout);
    } else if (errno == EINTR) {
      continue;
    } else {
      perror("recv failed");
    }
    close(connection);
    return;
  }
}

int RunCommandServer(int port) {
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0) {
    printf("Could not create socket");
    fflush(stdout);
    return 1;
  }
  puts("Socket created");

  int on = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(server, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
    perror("bind failed. Error");
    close(server);
    return 1;
  }
  puts("bind done");
  listen(server, 3);
  puts("Waiting for incoming connections...");
  puts("Waiting for incoming connections...");

  FailureRun failures;
  for (;;) {
    int connection = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      int err = errno;
      if (err == EINTR) continue;
      ReportAcceptFailure(&failures, err);
      // Out of descriptors or memory: wait for connections to end rather than spin.
      if (IsResourceShortage(err)) usleep(100000);
      continue;
    }
    int failed = EndFailureRun(&failures);
    if (failed > 0) printf("accepting connections again after %d failed accepts\n", failed);
    puts("Connection accepted");
    EnableKeepalive(connection);
    SetSendTimeout(connection);
    int rc = StartDetachedThread(ConnectionThread,
                                 reinterpret_cast<void*>(static_cast<intptr_t>(connection)));
    if (rc != 0) {
      errno = rc;
      perror("could not create thread");
      close(connection);
      continue;
    }
    puts("Handler assigned");
  }
}

int CountFailure(FailureRun* run, int64_t now_ms) {
  ++run->unreported;
  ++run->total;
  if (run->total > 1 && now_ms - run->reported_ms < kFailureReportIntervalMs) return 0;
  run->reported_ms = now_ms;
  int count = run->unreported;
  run->unreported = 0;
  return count;
}

int EndFailureRun(FailureRun* run) {
  int total = run->total;
  *run = FailureRun();
  return total;
}
