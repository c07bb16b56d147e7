// The reference the benchmarks hold rfidd against: the least a server on this machine can do.
// It accepts TCP connections on the given port (1889 by default), gives each a detached thread,
// and answers every received chunk with the 6-byte acknowledgement. No parsing, no logging.
//   ack_server [PORT]
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint8_t kAck[6] = {0x7E, 0x04, 0x00, 0x04, 0xFB, 0xFF};
// The same receive size as the daemon, so both see the same chunks.
constexpr size_t kReceiveSize = 2000;
// Small stacks, so that a thousand connections also fit a 32-bit address space.
constexpr size_t kStackSize = 64 * 1024;

void* Serve(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  uint8_t buf[kReceiveSize];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (send(fd, kAck, sizeof kAck, MSG_NOSIGNAL) < 0) break;
  }
  close(fd);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? atoi(argv[1]) : 1889;
  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0) {
    perror("ack_server: socket");
    return 1;
  }
  int on = 1;
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(server, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
    perror("ack_server: bind");
    return 1;
  }
  // The daemon's backlog, so that neither gains on connection bursts.
  listen(server, 3);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR) usleep(10000);
      continue;
    }
    pthread_t thread;
    if (pthread_create(&thread, &attr, Serve, reinterpret_cast<void*>(static_cast<intptr_t>(fd))) !=
        0)
      close(fd);
  }
}
