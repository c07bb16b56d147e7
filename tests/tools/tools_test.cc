/*
 * Helpers shared by the tool tests: a check that a printed local time is near now, a fixture step
 * that starts the daemon without a reader, and a scripted TCP server on a background thread.
 * FakeDevice listens before it starts Serve. Received and the destructor join that thread, so
 * received_ is read only once Serve has ended.
 */
#include "tools_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace tools {

testing::AssertionResult IsTimeNearNow(const std::string& text) {
  struct tm t = {};
  char weekday[16] = "";
  // All seven fields must parse; %15s leaves room in weekday for its zero byte.
  if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d %15s", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
             &t.tm_min, &t.tm_sec, weekday) != 7) {
    return testing::AssertionFailure() << "not a date, time and weekday: " << text;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  // tm counts years from 1900 and months from 0. With tm_isdst -1, mktime decides daylight saving
  // itself and fills tm_wday, which strftime's %A then names.
  t.tm_isdst = -1;
  time_t when = mktime(&t);
  char want[16];
  strftime(want, sizeof want, "%A", &t);
  if (std::string(want) != weekday) {
    return testing::AssertionFailure() << "weekday " << weekday << " is not " << want;
  }
  // The time may be at most 5 s off either way.
  long off = static_cast<long>(time(nullptr) - when);
  if (off < -5 || off > 5) return testing::AssertionFailure() << off << " s from now: " << text;
  return testing::AssertionSuccess();
}

void ToolsTest::StartWithoutReader() {
  ASSERT_TRUE(sandbox::StartDaemon(&daemon_, {}));
  int fd = sandbox::Connect();
  ASSERT_GE(fd, 0) << sandbox::Out() << sandbox::Err();
  close(fd);
}

FakeDevice::FakeDevice(std::vector<FakeReply> script) : script_(std::move(script)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR lets a test bind port 1888 again while an earlier connection to it is still
  // closing.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1888);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening before the client starts, so that it never meets a refused connection.
  EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(listen_fd_, 4), 0);
  thread_ = std::thread([this] { Serve(); });
}

FakeDevice::~FakeDevice() {
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
}

std::vector<Bytes> FakeDevice::Received() {
  if (thread_.joinable()) thread_.join();
  return received_;
}

void FakeDevice::Serve() {
  struct pollfd p = {listen_fd_, POLLIN, 0};
  // With no client within 5 s, Serve ends and received_ stays empty.
  if (poll(&p, 1, 5000) != 1) return;
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // One reply per chunk, then silence until the client goes; every wait bounded.
  for (size_t i = 0;; ++i) {
    struct pollfd c = {fd, POLLIN, 0};
    if (poll(&c, 1, 5000) != 1) break;
    uint8_t buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received_.emplace_back(buf, buf + n);
    // Chunks beyond the script are kept but get no reply.
    if (i >= script_.size()) continue;
    if (script_[i].close) break;
    if (!script_[i].bytes.empty()) {
      // MSG_NOSIGNAL turns a send to a client that has gone into an error instead of SIGPIPE.
      ssize_t w = send(fd, script_[i].bytes.data(), script_[i].bytes.size(), MSG_NOSIGNAL);
      (void)w;
    }
  }
  close(fd);
}

}  // namespace tools
