/*
 * Helpers the benchmarks share: a loopback client that sends a request and reads back exactly one
 * length-prefixed frame, steady-clock timing, medians, /proc readers for memory, threads and CPU
 * time, the forked reference server, CPU pinning, and waits on inotify and pidfd descriptors
 * around a GUI child. ConnectTo sets the socket time-outs that bound RoundTrip's blocking reads
 * and writes. The only shared state is RunOnCpu's saved start-up affinity, captured on its first
 * call. Around one GUI child the calls go in order: DrainEvents, start the child, WaitForRename,
 * WriteLine on its control FIFO, then Reap.
 */
#include "bench_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

namespace bench {

double NowSeconds() {
  // Only differences mean anything: the steady clock's epoch is arbitrary, but it does not jump
  // when the wall clock is set.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SleepMs(double ms) {
  struct timespec t;
  // Splits ms into whole seconds and nanoseconds: 1500.5 ms gives tv_sec 1 and tv_nsec 500500000.
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_nsec = static_cast<long>((ms - static_cast<double>(t.tv_sec) * 1000) * 1e6);
  // On a signal nanosleep writes the time left back into t, so each retry sleeps only the
  // remainder.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

int ConnectTo(uint16_t port, int timeout_ms) {
  double end = NowSeconds() + timeout_ms / 1000.0;
  for (;;) {
    // A new socket for every attempt; one whose connect failed is closed, not reused.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
      // kIoTimeoutMs of 5000 gives 5 s; these time-outs are what bound RoundTrip's blocking send
      // and recv.
      struct timeval tv = {kIoTimeoutMs / 1000, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      return fd;
    }
    close(fd);
    if (NowSeconds() > end) return -1;
    SleepMs(20);
  }
}

int RoundTrip(int fd, const uint8_t* request, size_t size, uint8_t* reply, size_t capacity) {
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, request + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    sent += static_cast<size_t>(n);
  }
  // Blocking reads; the socket's receive time-out bounds the wait.
  size_t got = 0;
  // reply[1] is the length byte and a frame is that plus 2 bytes, so the acknowledgement 7E 04 ...
  // is 4 + 2 = 6; two bytes must arrive before the length can be read.
  while (got < 2 || got < static_cast<size_t>(reply[1]) + 2) {
    // The buffer is full before the frame is complete, so the reply does not fit.
    if (got == capacity) return -1;
    ssize_t n = recv(fd, reply + got, capacity - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  // Bytes beyond the frame, such as a second frame in the same read, also give -1.
  return got == static_cast<size_t>(reply[1]) + 2 ? static_cast<int>(got) : -1;
}

bool IsAck(const uint8_t* reply, int size) {
  static constexpr uint8_t kAck[6] = {0x7E, 0x04, 0x00, 0x04, 0xFB, 0xFF};
  // size comes straight from RoundTrip, so -1 fails the size check before memcmp reads the buffer.
  return size == 6 && memcmp(reply, kAck, 6) == 0;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  // An even count averages the middle two: {4, 1, 3, 2} sorts to 1 2 3 4 and gives 2.5.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Max(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

ProcStatus ReadProcStatus(pid_t pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  // A value is read only right after its key; a key that never appears leaves its field at -1.
  while (in >> key) {
    if (key == "VmRSS:") in >> s.rss_kib;
    if (key == "VmSize:") in >> s.vm_size_kib;
    if (key == "Threads:") in >> s.threads;
  }
  return s;
}

Cpu ReadCpu(pid_t pid) {
  Cpu c;
  std::string stat = sandbox::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' ends the command name, which may itself hold spaces or parentheses.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return c;
  // Fields after the name: state is 3; utime and stime are 14 and 15.
  std::vector<std::string> fields;
  size_t at = paren + 2;
  while (at < stat.size()) {
    size_t space = stat.find(' ', at);
    if (space == std::string::npos) space = stat.size();
    fields.push_back(stat.substr(at, space - at));
    at = space + 1;
  }
  if (fields.size() < 13) return c;
  double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Ticks to ms: at 100 ticks per second, utime 250 and stime 50 give 3000 ms.
  c.stat_ms = (atof(fields[11].c_str()) + atof(fields[12].c_str())) * 1000 / hz;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return c;
  double ns = 0;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // atof reads only the first schedstat number, the thread's time on the CPU in ns.
    ns += atof(sandbox::ReadFile(tasks + "/" + e->d_name + "/schedstat").c_str());
  }
  closedir(dir);
  c.sched_ms = ns / 1e6;
  return c;
}

pid_t StartReference(uint16_t port) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Never outlive the benchmark, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string p = std::to_string(port);
    execl(ACK_SERVER_PATH, "ack_server", p.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit keeps the child from running the parent's code or
    // flushing its buffers.
    _exit(127);
  }
  return pid;
}

void StopReference(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  // The wait reaps the killed child so it does not remain a zombie.
  waitpid(pid, nullptr, 0);
}

void ResetDeviceTree() {
  // Only ever called inside the namespace, where the top mount on /mnt is a tmpfs of ours.
  umount2("/mnt", MNT_DETACH);
  sandbox::FreshDeviceTree();
}

bool StartReadyDaemon(sandbox::Daemon* d, const std::vector<std::string>& args) {
  if (!sandbox::StartDaemon(d, args)) return false;
  int wait_ms = args.size() == 1 ? 8000 : 5000;  // the reader delays the server by 1 s
  return sandbox::WaitForOut("Waiting for incoming connections...", wait_ms, 2);
}

bool RaiseOpenFilesLimit(long wanted) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  // Already high enough: the limit is never lowered.
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= static_cast<rlim_t>(wanted)) return true;
  // Soft 1024, hard 4096, wanted 1100 sets only the soft limit to 1100; a hard limit below wanted
  // is raised too, which needs privilege, else setrlimit fails and false is returned.
  if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= static_cast<rlim_t>(wanted)) {
    rl.rlim_cur = static_cast<rlim_t>(wanted);
  } else {
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(wanted);
  }
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

bool RunOnCpu(int cpu) {
  // The CPUs this process was given at start, put back by RunOnCpu(-1).
  static cpu_set_t original;
  // Initialised once, on the first call, so that call must come before anything else changes this
  // thread's affinity.
  static bool saved = sched_getaffinity(0, sizeof original, &original) == 0;
  if (cpu < 0) return saved && sched_setaffinity(0, sizeof original, &original) == 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::vector<pid_t> ThreadIds(pid_t pid) {
  std::vector<pid_t> ids;
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return ids;
  while (struct dirent* e = readdir(dir)) {
    // Skips . and ..; every other entry is a thread id.
    if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(atoi(e->d_name)));
  }
  closedir(dir);
  return ids;
}

bool PinThread(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // tid is a thread id, so only that thread moves, not the rest of its process.
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

std::string Fixed(double value, int decimals) {
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void Note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
}

bool WaitForRename(int inotify_fd, const char* name, int pidfd, int timeout_ms) {
  double end = NowSeconds() + timeout_ms / 1000.0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // The time left is recomputed each turn, so EINTR and unrelated events do not stretch the
    // total wait.
    int left = static_cast<int>((end - NowSeconds()) * 1000);
    if (left <= 0) return false;
    int ready = poll(fds, 2, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    // Events are checked before the pidfd, so a rename that arrives together with the process's
    // exit still counts.
    if (fds[0].revents != 0) {
      ssize_t n = read(inotify_fd, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n;) {
        auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && strcmp(e->name, name) == 0) return true;
        // Events vary in length: each is the fixed header plus len bytes of padded name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      continue;
    }
    if (fds[1].revents != 0) return false;
  }
}

void DrainEvents(int inotify_fd) {
  char buffer[4096];
  // With a non-blocking descriptor, as device_bench makes it, read returns -1 once the queue is
  // empty and the loop ends.
  while (read(inotify_fd, buffer, sizeof buffer) > 0) {
  }
}

bool WriteLine(int fd, const std::string& line) {
  return write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

int Reap(pid_t pid, int pidfd, int timeout_ms) {
  pollfd fd = {pidfd, POLLIN, 0};
  // A pidfd becomes readable when its process ends; a time-out also falls through to the check
  // below.
  while (poll(&fd, 1, timeout_ms) < 0 && errno == EINTR) {
  }
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  // A timeout of 0 kills at once unless the process has already ended.
  return -1;
}

}  // namespace bench
