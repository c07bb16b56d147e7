// dial_pad_bench: the running dial pad, measured against references in one run, in a private
// namespace, with the repository's pictures and the device's layout configuration.
//   dial_pad_bench [--rounds N] [--idle-seconds S] [--count N] [latency] [idle] [alloc]
// latency: a status report from the service until the screen shows its banner, real clock, N
//          rounds (default 40), against the tick period measured the same way;
// idle:    CPU time of an idle panel (real clock, two repaints a second) over S seconds (default
//          20), against a process that only wakes twice a second, side by side;
// alloc:   heap allocations per tick, per key and per status report (valgrind --trace-malloc, the
//          manual clock, N of each, default 200), against the same run with none of them.
// With none named, all three run. The table (markdown) goes to standard output, progress to
// standard error. Exit status: 0 when every goal is met, 1 when one is missed, 2 when it cannot
// measure.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "pictures.h"
#include "sandbox.h"

namespace {

using bench::Fixed;
using bench::Max;
using bench::Median;
using bench::Note;
using bench::NowMs;
using bench::SleepMs;

constexpr char kWorkDir[] = "/mnt/panel";
constexpr char kControl[] = "/mnt/panel/control";
constexpr char kConfig[] = "/mnt/sdcard/mg/kv610.conf";
constexpr char kBinary[] = "/mnt/bin/kv610ui";
constexpr char kOut[] = "/mnt/kv610ui.out";
constexpr char kErr[] = "/mnt/kv610ui.err";
constexpr char kServicePath[] = "/tmp/kv610ipc";
constexpr int kTickMs = 500;
constexpr double kIdleGoalPercent = 0.5;

void Row(const std::string& name, const std::string& panel, const std::string& reference,
         const std::string& comparison, const std::string& goal, const std::string& verdict) {
  printf("| %s | %s | %s | %s | %s | %s |\n", name.c_str(), panel.c_str(), reference.c_str(),
         comparison.c_str(), goal.c_str(), verdict.c_str());
}

// --- the call-control service, played by the bench ---

int listener = -1;

bool Listen() {
  listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, kServicePath);
  unlink(kServicePath);
  return listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         listen(listener, 4) == 0;
}

// The panel's connection, or -1 after timeout_ms.
int AcceptPanel(int timeout_ms) {
  struct pollfd p = {listener, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool SendStatus(int fd, int32_t status) {
  uint8_t record[40] = {};
  int32_t cmd = 3;
  memcpy(record, &cmd, 4);
  memcpy(record + 36, &status, 4);
  return send(fd, record, sizeof record, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof record);
}

// --- the panel ---

// Starts the copied binary in the work directory (under valgrind with its arguments when
// valgrind is not empty). Its output goes to kOut and kErr.
pid_t StartPanel(const char* clock, const std::vector<std::string>& valgrind = {}) {
  sandbox::WriteFile(kOut, "");
  sandbox::WriteFile(kErr, "");
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  int out = open(kOut, O_WRONLY | O_APPEND | O_CLOEXEC);
  int err = open(kErr, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (chdir(kWorkDir) != 0 || out < 0 || err < 0) _exit(127);
  dup2(out, 1);
  dup2(err, 2);
  setenv("KVGUI_DISPLAY", "headless", 1);
  setenv("KVGUI_INPUT", "none", 1);
  setenv("KVGUI_CLOCK", clock, 1);
  setenv("KVGUI_CONTROL", kControl, 1);
  std::vector<const char*> argv;
  for (const std::string& a : valgrind) argv.push_back(a.c_str());
  argv.push_back(kBinary);
  argv.push_back(nullptr);
  execvp(argv[0], const_cast<char* const*>(argv.data()));
  _exit(127);
}

int Reap(pid_t pid, int timeout_ms) {
  double end = NowMs() + timeout_ms;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (NowMs() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    SleepMs(5);
  }
  return status;
}

// The control FIFO, held open for reading and writing so that lines wait in it until the panel
// reads them, and the inotify watch that sees snapshots appear by rename.
int control = -1;
int inotify_fd = -1;
int snap_serial = 0;

bool WriteLine(const std::string& line) {
  return write(control, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// A snapshot of the running panel; false after 5 s. *done is when its file appeared.
bool Snap(Png* png, double* done) {
  std::string name = "s" + std::to_string(++snap_serial % 2) + ".png";
  std::string path = std::string(kWorkDir) + "/" + name;
  if (!WriteLine("snap " + path + "\n")) return false;
  double end = NowMs() + 5000;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    int left = static_cast<int>(end - NowMs());
    struct pollfd p = {inotify_fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) != 1) return false;
    ssize_t n = read(inotify_fd, buffer, sizeof buffer);
    bool seen = false;
    for (ssize_t at = 0; n > 0 && at < n;) {
      auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if (e->len > 0 && name == e->name) seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
    if (seen) break;
  }
  *done = NowMs();
  std::string why;
  return ReadPng(path, png, &why) && png->width == 480 && png->height == 272;
}

// A cheap fingerprint of a rectangle of the snapshot.
uint64_t Fingerprint(const Png& png, int x0, int y0, int x1, int y1) {
  uint64_t h = 1469598103934665603ull;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      Rgb8 c = png.At(x, y);
      h = (h ^ static_cast<uint64_t>(c.r << 16 | c.g << 8 | c.b)) * 1099511628211ull;
    }
  }
  return h;
}

uint64_t Banner(const Png& png) {
  return Fingerprint(png, 0, 10, 480, 65);
}

// The first digit box of the number field: the cursor blinks there while nothing is typed.
uint64_t Cursor(const Png& png) {
  return Fingerprint(png, 50, 100, 90, 155);
}

// --- latency ---

struct LatencyResult {
  std::vector<double> latency_ms;  // send to the snapshot that showed the new banner
  std::vector<double> tick_ms;     // between cursor toggles, measured the same way
  std::vector<double> poll_ms;     // one snapshot's round trip
  int at_first_tick = 0;           // rounds whose banner came with the first toggle after it
  bool ok = false;
};

LatencyResult MeasureLatency(int rounds) {
  LatencyResult r;
  pid_t pid = StartPanel("real");
  int fd = AcceptPanel(5000);
  Png png;
  double t;
  if (fd < 0 || !Snap(&png, &t)) {
    Note("latency: the panel did not start or connect: %s", sandbox::ReadFile(kErr).c_str());
    kill(pid, SIGKILL);
    Reap(pid, 1000);
    return r;
  }
  // The reference: the tick period as snapshots see it, over 20 ticks.
  uint64_t cursor = Cursor(png);
  double last_toggle = -1;
  double end = NowMs() + 21 * kTickMs;
  while (NowMs() < end && Snap(&png, &t)) {
    uint64_t c = Cursor(png);
    if (c != cursor) {
      if (last_toggle >= 0) r.tick_ms.push_back(t - last_toggle);
      last_toggle = t;
      cursor = c;
    }
    SleepMs(2);
  }
  const int step = rounds % 7 != 0 ? 7 : 1;  // a permutation of the phases
  for (int round = 0; round < rounds; ++round) {
    // Each round starts just after the tick that showed the last banner; the report goes out at
    // a phase spread evenly over the tick period, in a shuffled order, from right after a tick
    // (the longest wait) to just before the next.
    SleepMs(static_cast<double>(round * step % rounds) * kTickMs / rounds);
    double start = NowMs();
    if (!Snap(&png, &t)) break;
    r.poll_ms.push_back(t - start);
    uint64_t banner = Banner(png);
    cursor = Cursor(png);
    double sent = NowMs();
    if (!SendStatus(fd, round % 2 == 0 ? 1 : 2)) break;
    int toggles = 0;
    bool shown = false;
    while (!shown && NowMs() < sent + 4 * kTickMs) {
      if (!Snap(&png, &t)) break;
      uint64_t c = Cursor(png);
      if (c != cursor) ++toggles, cursor = c;
      if (Banner(png) != banner) {
        shown = true;
        r.latency_ms.push_back(t - sent);
        if (toggles == 1) ++r.at_first_tick;
      }
      SleepMs(2);
    }
    if (!shown) {
      Note("latency: round %d: the banner did not change", round + 1);
      break;
    }
    Note("latency round %2d: %6.1f ms (ticks seen: %d)", round + 1, r.latency_ms.back(), toggles);
  }
  WriteLine("close\n");
  int status = Reap(pid, 5000);
  close(fd);
  r.ok = static_cast<int>(r.latency_ms.size()) == rounds && status == 0 && r.tick_ms.size() > 5;
  return r;
}

// --- idle CPU ---

struct IdleResult {
  double panel_percent = -1, panel_stat_percent = -1;
  double reference_percent = -1, reference_stat_percent = -1;
  bool ok = false;
};

// The reference: wakes every tick period and does nothing else.
pid_t StartSleeper() {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int i = 0; i < 100000; ++i) SleepMs(kTickMs);
  _exit(0);
}

IdleResult MeasureIdle(int seconds) {
  IdleResult r;
  pid_t pid = StartPanel("real");
  int fd = AcceptPanel(5000);
  pid_t sleeper = StartSleeper();
  Png png;
  double t;
  if (fd < 0 || !Snap(&png, &t)) {
    Note("idle: the panel did not start or connect: %s", sandbox::ReadFile(kErr).c_str());
  } else {
    SleepMs(2000);  // settled: start-up and the snapshot are behind it
    bench::Cpu p0 = bench::ReadCpu(pid), s0 = bench::ReadCpu(sleeper);
    double start = NowMs();
    SleepMs(seconds * 1000.0);
    bench::Cpu p1 = bench::ReadCpu(pid), s1 = bench::ReadCpu(sleeper);
    double wall = NowMs() - start;
    r.panel_percent = 100 * (p1.sched_ms - p0.sched_ms) / wall;
    r.panel_stat_percent = 100 * (p1.stat_ms - p0.stat_ms) / wall;
    r.reference_percent = 100 * (s1.sched_ms - s0.sched_ms) / wall;
    r.reference_stat_percent = 100 * (s1.stat_ms - s0.stat_ms) / wall;
    Note("idle: %.1f s, kv610ui %.4f %% (stat %.3f %%), reference %.4f %% (stat %.3f %%)",
         wall / 1000, r.panel_percent, r.panel_stat_percent, r.reference_percent,
         r.reference_stat_percent);
    r.ok = p0.sched_ms >= 0 && p1.sched_ms >= 0 && s1.sched_ms >= 0;
  }
  WriteLine("close\n");
  if (Reap(pid, 5000) != 0) r.ok = false;
  kill(sleeper, SIGKILL);
  Reap(sleeper, 1000);
  if (fd >= 0) close(fd);
  return r;
}

// --- allocations ---

// Waits until the panel's output holds text at least times times.
bool WaitForOutput(const std::string& text, int times, int timeout_ms) {
  double end = NowMs() + timeout_ms;
  while (sandbox::CountOf(sandbox::ReadFile(kOut), text) < times) {
    if (NowMs() > end) return false;
    SleepMs(5);
  }
  return true;
}

// Allocation calls in a --trace-malloc log: "--PID-- malloc(40) = 0x..." and the like for calloc,
// realloc, memalign and every operator new; frees have no " = ".
long AllocationCalls(const std::string& log) {
  long calls = 0;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.rfind("--", 0) == 0 && line.find(") = 0x") != std::string::npos) ++calls;
    at = end + 1;
  }
  return calls;
}

// Runs the panel under valgrind --trace-malloc with the manual clock and the bench as its
// service: once it is connected and waiting, the control lines, then `reports` status reports
// (alternately ringing and in call), then close. Returns the allocation calls of the whole run,
// or -1.
long CountAllocations(const std::string& lines, int reports) {
  const std::string log = "/mnt/valgrind.log";
  unlink(log.c_str());
  pid_t pid = StartPanel("manual", {"valgrind", "--trace-malloc=yes", "--log-file=" + log});
  int fd = AcceptPanel(60000);
  bool ok = fd >= 0 && WaitForOutput("kel debug IPC recv\n", 1, 60000) && WriteLine(lines);
  for (int i = 0; ok && i < reports; ++i) ok = SendStatus(fd, i % 2 == 0 ? 1 : 2);
  // Every report acted on and the receiver back in its receive; every control line handled
  // (the snapshot file comes after them).
  ok = ok && WaitForOutput("kv610ui debug STATUS_", reports, 120000) &&
       WaitForOutput("kel debug IPC recv\n", reports + 1, 120000);
  std::string done = std::string(kWorkDir) + "/alloc-done.png";
  unlink(done.c_str());
  ok = ok && WriteLine("snap " + done + "\n");
  for (double end = NowMs() + 120000; ok && !sandbox::FileExists(done); SleepMs(10)) {
    if (NowMs() > end) ok = false;
  }
  WriteLine("close\n");
  int status = Reap(pid, 120000);
  if (fd >= 0) close(fd);
  if (!ok || status != 0) {
    Note("alloc: the run under valgrind failed (wait status %d): %s", status,
         sandbox::ReadFile(kErr).c_str());
    return -1;
  }
  return AllocationCalls(sandbox::ReadFile(log));
}

struct AllocResult {
  long none = -1, ticks = -1, keys = -1, reports = -1;
  bool ok = false;
};

AllocResult MeasureAllocations(int count) {
  AllocResult r;
  std::string ticks, keys;
  for (int i = 0; i < count; ++i) {
    ticks += "advance 500\n";
    // Digits, a full number dialled, an erase: every kind of key the dial pad handles in idle.
    keys += std::string("key ") + "123456*#"[i % 8] + "\n";
  }
  Note("alloc: the reference run (start-up and shutdown only)");
  r.none = CountAllocations("", 0);
  Note("alloc: %d ticks", count);
  r.ticks = CountAllocations(ticks, 0);
  Note("alloc: %d keys", count);
  r.keys = CountAllocations(keys, 0);
  Note("alloc: %d status reports", count);
  r.reports = CountAllocations("", count);
  Note("alloc: allocation calls: none %ld, ticks %ld, keys %ld, reports %ld", r.none, r.ticks,
       r.keys, r.reports);
  r.ok = r.none > 0 && r.ticks > 0 && r.keys > 0 && r.reports > 0;
  return r;
}

// --- set-up ---

bool Prepare() {
  mkdir(kWorkDir, 0755);
  std::string res = std::string(kWorkDir) + "/res";
  mkdir(res.c_str(), 0755);
  DIR* dir = opendir(REPO_DIR "/res");
  int pictures = 0;
  while (dir != nullptr) {
    struct dirent* e = readdir(dir);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name.size() < 5 || name.substr(name.size() - 4) != ".jpg") continue;
    if (!sandbox::WriteFile(res + "/" + name, sandbox::ReadFile(REPO_DIR "/res/" + name))) {
      return false;
    }
    ++pictures;
  }
  if (dir != nullptr) closedir(dir);
  mkdir("/mnt/sdcard", 0755);
  mkdir("/mnt/sdcard/mg", 0755);
  mkdir("/mnt/bin", 0755);
  std::string binary = sandbox::ReadFile(KV610UI_PATH);
  std::string config = sandbox::ReadFile(REPO_DIR "/device/conf/kv610.conf");
  if (pictures != 24 || binary.empty() || config.empty() ||
      !sandbox::WriteFile(kBinary, binary, 0755) || !sandbox::WriteFile(kConfig, config)) {
    Note("cannot copy the pictures (%d of 24), the binary or the configuration", pictures);
    return false;
  }
  if (mkfifo(kControl, 0600) != 0 && errno != EEXIST) return false;
  control = open(kControl, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  return control >= 0 && inotify_fd >= 0 &&
         inotify_add_watch(inotify_fd, kWorkDir, IN_MOVED_TO) >= 0;
}

int Usage() {
  fprintf(stderr,
          "usage: dial_pad_bench [--rounds N] [--idle-seconds S] [--count N] [latency] [idle] "
          "[alloc]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::Enter(argc, argv);
  int rounds = 40, idle_seconds = 20, count = 200;
  bool latency = false, idle = false, alloc = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--rounds" || a == "--idle-seconds" || a == "--count") && i + 1 < argc) {
      int v = atoi(argv[++i]);
      if (v < 1 || v > 10000) return Usage();
      (a == "--rounds" ? rounds : a == "--count" ? count : idle_seconds) = v;
    } else if (a == "latency") {
      latency = true;
    } else if (a == "idle") {
      idle = true;
    } else if (a == "alloc") {
      alloc = true;
    } else {
      return Usage();
    }
  }
  if (!latency && !idle && !alloc) latency = idle = alloc = true;
  // Before /tmp is covered: the build may live under it.
  if (!Prepare()) return 2;
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=16m,mode=1777") != 0 || !Listen()) {
    Note("cannot put a tmpfs on /tmp or listen on %s: %s", kServicePath, strerror(errno));
    return 2;
  }

  bool pass = true;
  printf("| benchmark | kv610ui | reference | comparison | goal | result |\n");
  printf("|---|---|---|---|---|---|\n");
  if (latency) {
    LatencyResult r = MeasureLatency(rounds);
    if (!r.ok) return 2;
    bool ok = Max(r.latency_ms) <= kTickMs + Max(r.poll_ms) &&
              r.at_first_tick == static_cast<int>(r.latency_ms.size());
    pass = pass && ok;
    std::string n = std::to_string(r.latency_ms.size());
    Row("status report to the screen, median of " + n, Fixed(Median(r.latency_ms), 1) + " ms",
        "tick period " + Fixed(Median(r.tick_ms), 1) + " ms",
        Fixed(Median(r.latency_ms) / Median(r.tick_ms), 2) + " ticks", "", "");
    Row("status report to the screen, worst of " + n, Fixed(Max(r.latency_ms), 1) + " ms",
        "tick period, longest " + Fixed(Max(r.tick_ms), 1) + " ms",
        "shown at the first tick after it: " + std::to_string(r.at_first_tick) + " of " + n,
        "<= 500 ms (+ one snapshot, " + Fixed(Max(r.poll_ms), 1) + " ms)", ok ? "PASS" : "FAIL");
  }
  if (idle) {
    IdleResult r = MeasureIdle(idle_seconds);
    if (!r.ok) return 2;
    bool ok = r.panel_percent <= kIdleGoalPercent;
    pass = pass && ok;
    Row("CPU of an idle panel over " + std::to_string(idle_seconds) + " s, run time",
        Fixed(r.panel_percent, 3) + " %", Fixed(r.reference_percent, 3) + " %",
        "+" + Fixed(r.panel_percent - r.reference_percent, 3) + " % of one core", "<= 0.5 %",
        ok ? "PASS" : "FAIL");
    Row("CPU of an idle panel, utime + stime", Fixed(r.panel_stat_percent, 2) + " %",
        Fixed(r.reference_stat_percent, 2) + " %", "10 ms resolution", "", "");
  }
  if (alloc) {
    AllocResult r = MeasureAllocations(count);
    if (!r.ok) return 2;
    auto per = [&](long run) { return static_cast<double>(run - r.none) / count; };
    struct {
      const char* what;
      long run;
    } rows[] = {{"tick", r.ticks}, {"key", r.keys}, {"status report", r.reports}};
    for (const auto& row : rows) {
      bool ok = row.run == r.none;
      pass = pass && ok;
      Row(std::string("heap allocations per ") + row.what + ", " + std::to_string(count) +
              " of them",
          Fixed(per(row.run), 2) + " (" + std::to_string(row.run) + " in the run)",
          std::to_string(r.none) + " (start-up and shutdown only)",
          "+" + std::to_string(row.run - r.none), "0", ok ? "PASS" : "FAIL");
    }
  }
  return pass ? 0 : 1;
}
