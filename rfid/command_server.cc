#include "command_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "protocol.h"

namespace {

// Connection threads get a small explicit stack: the device is 32-bit, where a thousand default
// 8 MiB stacks do not fit the address space. Sanitizers need far more room per frame.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kConnectionStackSize = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kConnectionStackSize = 1024 * 1024;
#else
constexpr size_t kConnectionStackSize = 128 * 1024;
#endif
#else
constexpr size_t kConnectionStackSize = 128 * 1024;
#endif

// A client that vanished without a word frees its thread after about 90 s, not two hours.
void EnableKeepalive(int fd) {
  int on = 1, idle = 60, interval = 10, count = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void* ConnectionThread(void* arg) {
  ServeConnection(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  return nullptr;
}

bool IsResourceShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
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
      HandleControllerFrame(connection, client_message, static_cast<int>(read_size));
      LogBatchFlush();
      memset(client_message, 0, sizeof client_message);
      continue;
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

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

  for (;;) {
    int connection = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      int err = errno;
      if (err == EINTR) continue;
      perror("accept failed");
      // Out of descriptors or memory: wait for connections to end rather than spin.
      if (IsResourceShortage(err)) usleep(100000);
      continue;
    }
    puts("Connection accepted");
    EnableKeepalive(connection);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, ConnectionThread,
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
