// panel_bench: kv610ui's start-up to its first painted frame and its resident memory with its 24
// pictures loaded, side by side with a reference (first_frame_reference: the same GUI layer, one
// full-screen window, no pictures, no configuration, no link thread), in a private namespace.
//   panel_bench [--rounds N]
// Each round starts each program once (default 20 rounds, the order alternating), measures it and
// closes it again. The table (markdown) goes to standard output, every round's figures to standard
// error. Exit status: 0 when both goals are met, 1 when one is missed, 2 when it cannot measure.
//
// The first frame cannot be seen from outside, so the bench asks for a snapshot before the program
// starts: the "snap" line waits in the control FIFO, and the GUI layer handles it only once the
// message loop runs, that is after ShowWindow has painted and presented the first frame. The PNG
// appears by rename, which inotify reports at once. A second snap on the running program costs
// the snapshot alone; the start-up figure is the first less the second.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "image_set.h"
#include "pictures.h"
#include "sandbox.h"

namespace {

using bench::Fixed;
using bench::Max;
using bench::Median;
using bench::Note;
using bench::NowMs;

constexpr char kWorkDir[] = "/mnt/panel";
constexpr char kControl[] = "/mnt/panel/control";
constexpr char kFirstSnap[] = "first.png";
constexpr char kSecondSnap[] = "second.png";
constexpr char kConfigDir[] = "/mnt/sdcard/mg";
constexpr char kConfig[] = "/mnt/sdcard/mg/kv610.conf";
constexpr int kWaitMs = 10000;
constexpr double kStartGoalMs = 100;
constexpr double kMemoryGoalKib = 8 * 1024;

// Width and height from a JPEG's frame header; false when there is none.
bool JpegSize(const std::string& data, int* width, int* height) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  if (data.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return false;
  size_t i = 2;
  while (i + 9 < data.size()) {
    if (byte(i) != 0xFF) return false;
    uint8_t marker = byte(i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    size_t length = static_cast<size_t>(byte(i + 2)) << 8 | byte(i + 3);
    // SOF0..SOF15 carry the size; C4, C8 and CC are other segments in that range.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      *height = byte(i + 5) << 8 | byte(i + 6);
      *width = byte(i + 7) << 8 | byte(i + 8);
      return true;
    }
    i += 2 + length;
  }
  return false;
}

struct Status {
  double rss_kib = -1, hwm_kib = -1, anon_kib = -1, file_kib = -1, threads = -1;
};

Status ReadStatus(pid_t pid) {
  Status s;
  std::string text = sandbox::ReadFile("/proc/" + std::to_string(pid) + "/status");
  struct {
    const char* key;
    double* value;
  } fields[] = {{"\nVmRSS:", &s.rss_kib},
                {"\nVmHWM:", &s.hwm_kib},
                {"\nRssAnon:", &s.anon_kib},
                {"\nRssFile:", &s.file_kib},
                {"\nThreads:", &s.threads}};
  for (auto& f : fields) {
    size_t at = text.find(f.key);
    if (at != std::string::npos) *f.value = atof(text.c_str() + at + strlen(f.key));
  }
  return s;
}

// One program under test: its binary, opened before /tmp was covered, and where its output goes.
struct Program {
  const char* name = nullptr;
  int binary = -1;
  std::string out, err;
  // Per round.
  std::vector<double> first_ms, snap_ms, net_ms, rss, hwm, anon, file;
};

int inotify_fd = -1;

// Waits until a snapshot named name is renamed into the work directory; false when the process
// behind pidfd ends first or after the wait limit.
bool WaitForSnapshot(const char* name, int pidfd) {
  return bench::WaitForRename(inotify_fd, name, pidfd, kWaitMs);
}

// Starts the program once, times its first frame and a second snapshot, reads its memory and
// closes it. False, with the reason on standard error, when any step fails.
bool MeasureOnce(Program* p, bool keep) {
  std::string first = std::string(kWorkDir) + "/" + kFirstSnap;
  std::string second = std::string(kWorkDir) + "/" + kSecondSnap;
  unlink(first.c_str());
  unlink(second.c_str());
  sandbox::WriteFile(p->out, "");
  sandbox::WriteFile(p->err, "");
  // Read and write: opening cannot block or fail for want of a reader, and the line stays in the
  // pipe until the program opens the FIFO and reads it.
  int control = open(kControl, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  int out = open(p->out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  int err = open(p->err.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (control < 0 || out < 0 || err < 0 || !bench::WriteLine(control, "snap " + first + "\n")) {
    Note("%s: cannot prepare the control FIFO or output files: %s", p->name, strerror(errno));
    for (int fd : {control, out, err}) {
      if (fd >= 0) close(fd);
    }
    return false;
  }
  bench::DrainEvents(inotify_fd);
  // Everything the child needs is made before the clock starts.
  std::vector<std::string> env_text = {"KVGUI_DISPLAY=headless", "KVGUI_INPUT=none",
                                       "KVGUI_CLOCK=manual",
                                       std::string("KVGUI_CONTROL=") + kControl};
  for (char** e = environ; *e != nullptr; ++e) {
    if (strncmp(*e, "KVGUI_", 6) != 0) env_text.push_back(*e);
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const char* argv[] = {p->name, nullptr};

  double start = NowMs();
  pid_t pid = fork();
  if (pid == 0) {
    // Never outlive the bench, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (chdir(kWorkDir) != 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    fexecve(p->binary, const_cast<char* const*>(argv), env.data());
    _exit(127);
  }
  close(out);
  close(err);
  if (pid < 0) {
    close(control);
    Note("%s: fork: %s", p->name, strerror(errno));
    return false;
  }
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ok = pidfd >= 0 && WaitForSnapshot(kFirstSnap, pidfd);
  double first_ms = NowMs() - start;
  double snap_start = NowMs();
  ok = ok && bench::WriteLine(control, "snap " + second + "\n") &&
       WaitForSnapshot(kSecondSnap, pidfd);
  double snap_ms = NowMs() - snap_start;
  Status s = ok ? ReadStatus(pid) : Status{};
  ok = ok && s.rss_kib > 0;
  if (ok) bench::WriteLine(control, "close\n");
  int status = -1;
  if (pidfd >= 0) {
    status = bench::Reap(pid, pidfd, ok ? kWaitMs : 0);
    close(pidfd);
  } else {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close(control);
  if (!ok || status != 0) {
    Note("%s: %s (wait status %d); its standard error:\n%s", p->name,
         ok ? "did not end with 0 on close" : "no snapshot, or it ended early", status,
         sandbox::ReadFile(p->err).c_str());
    return false;
  }
  Png png;
  std::string why;
  if (!ReadPng(first, &png, &why) || png.width != 480 || png.height != 272) {
    Note("%s: the first snapshot is not a 480x272 frame: %s", p->name, why.c_str());
    return false;
  }
  Note(
      "%-14s first snapshot %7.2f ms  snapshot alone %5.2f ms  start-up %7.2f ms  VmRSS %6.0f KiB"
      "  VmHWM %6.0f KiB  RssAnon %6.0f KiB  RssFile %6.0f KiB  threads %.0f",
      p->name, first_ms, snap_ms, first_ms - snap_ms, s.rss_kib, s.hwm_kib, s.anon_kib, s.file_kib,
      s.threads);
  if (keep) {
    p->first_ms.push_back(first_ms);
    p->snap_ms.push_back(snap_ms);
    p->net_ms.push_back(first_ms - snap_ms);
    p->rss.push_back(s.rss_kib);
    p->hwm.push_back(s.hwm_kib);
    p->anon.push_back(s.anon_kib);
    p->file.push_back(s.file_kib);
  }
  return true;
}

// The work directory with the repository's pictures and the device's layout configuration, all
// on the namespace's /mnt. Returns the pictures' decoded size in bytes at 2 bytes per pixel, or
// -1 when something is missing.
long Prepare() {
  mkdir(kWorkDir, 0755);
  std::string res = std::string(kWorkDir) + "/res";
  mkdir(res.c_str(), 0755);
  long decoded = 0;
  for (const char* file : kImageFiles) {
    const char* name = file + 4;  // after "res/"
    std::string data = sandbox::ReadFile(std::string(REPO_DIR) + "/res/" + name);
    int width = 0, height = 0;
    if (!JpegSize(data, &width, &height) || !sandbox::WriteFile(res + "/" + name, data)) {
      Note("res/%s: missing, not a JPEG or not copied", name);
      return -1;
    }
    decoded += 2L * width * height;
  }
  mkdir("/mnt/sdcard", 0755);
  mkdir(kConfigDir, 0755);
  std::string config = sandbox::ReadFile(std::string(REPO_DIR) + "/device/conf/kv610.conf");
  if (config.empty() || !sandbox::WriteFile(kConfig, config)) {
    Note("device/conf/kv610.conf: missing or not copied");
    return -1;
  }
  if (mkfifo(kControl, 0600) != 0 && errno != EEXIST) {
    Note("mkfifo %s: %s", kControl, strerror(errno));
    return -1;
  }
  inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0 || inotify_add_watch(inotify_fd, kWorkDir, IN_MOVED_TO) < 0) {
    Note("inotify on %s: %s", kWorkDir, strerror(errno));
    return -1;
  }
  return decoded;
}

std::string Mib(double kib) {
  return Fixed(kib / 1024, 2) + " MiB";
}

void Row(const std::string& name, const std::string& panel, const std::string& reference,
         const std::string& comparison, const std::string& goal, const std::string& verdict) {
  printf("| %s | %s | %s | %s | %s | %s |\n", name.c_str(), panel.c_str(), reference.c_str(),
         comparison.c_str(), goal.c_str(), verdict.c_str());
}

int Usage() {
  fprintf(stderr, "usage: panel_bench [--rounds N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::Enter(argc, argv);
  int rounds = 20;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
      if (rounds < 1 || rounds > 500) return Usage();
    } else {
      return Usage();
    }
  }
  Program panel, reference;
  panel.name = "kv610ui", reference.name = "reference";
  // Before /tmp is covered: the build and the repository may both live under it.
  panel.binary = open(KV610UI_PATH, O_RDONLY | O_CLOEXEC);
  reference.binary = open(REFERENCE_PATH, O_RDONLY | O_CLOEXEC);
  if (panel.binary < 0 || reference.binary < 0) {
    Note("cannot open %s or %s: %s", KV610UI_PATH, REFERENCE_PATH, strerror(errno));
    return 2;
  }
  panel.out = "/mnt/kv610ui.out", panel.err = "/mnt/kv610ui.err";
  reference.out = "/mnt/reference.out", reference.err = "/mnt/reference.err";
  long decoded = Prepare();
  if (decoded < 0) return 2;
  // The call-control link's socket paths, empty: the panel runs with no service to call.
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=16m,mode=1777") != 0) {
    Note("mount tmpfs on /tmp: %s", strerror(errno));
    return 2;
  }

  // One start of each first, not counted: the binaries and libraries come into the page cache.
  Note("warm-up");
  if (!MeasureOnce(&panel, false) || !MeasureOnce(&reference, false)) return 2;
  for (int round = 0; round < rounds; ++round) {
    Note("round %d of %d", round + 1, rounds);
    Program* order[2] = {&panel, &reference};
    if (round % 2 == 1) std::swap(order[0], order[1]);
    for (Program* p : order) {
      if (!MeasureOnce(p, true)) return 2;
    }
  }

  bool start_pass = Median(panel.net_ms) <= kStartGoalMs;
  bool memory_pass = Median(panel.rss) <= kMemoryGoalKib;
  auto ms = [](double v) { return Fixed(v, 2) + " ms"; };
  auto plus_ms = [](double a, double b) { return (a >= b ? "+" : "") + Fixed(a - b, 2) + " ms"; };
  auto plus_mib = [](double a, double b) {
    return (a >= b ? "+" : "") + Fixed((a - b) / 1024, 2) + " MiB";
  };
  std::string n = std::to_string(rounds);
  printf("| benchmark | kv610ui | reference | comparison | goal | result |\n");
  printf("|---|---|---|---|---|---|\n");
  Row("start-up to the first frame, median of " + n, ms(Median(panel.net_ms)),
      ms(Median(reference.net_ms)), plus_ms(Median(panel.net_ms), Median(reference.net_ms)),
      "<= 100 ms", start_pass ? "PASS" : "FAIL");
  Row("start-up to the first frame, worst of " + n, ms(Max(panel.net_ms)),
      ms(Max(reference.net_ms)), plus_ms(Max(panel.net_ms), Max(reference.net_ms)), "", "");
  Row("start to the first snapshot file, median", ms(Median(panel.first_ms)),
      ms(Median(reference.first_ms)), "", "", "");
  Row("one snapshot alone, median", ms(Median(panel.snap_ms)), ms(Median(reference.snap_ms)), "",
      "", "");
  Row("resident memory (VmRSS) after the first frame, median", Mib(Median(panel.rss)),
      Mib(Median(reference.rss)), plus_mib(Median(panel.rss), Median(reference.rss)), "<= 8 MiB",
      memory_pass ? "PASS" : "FAIL");
  Row("peak resident memory (VmHWM), median", Mib(Median(panel.hwm)), Mib(Median(reference.hwm)),
      plus_mib(Median(panel.hwm), Median(reference.hwm)), "", "");
  Row("of VmRSS: anonymous (RssAnon), median", Mib(Median(panel.anon)), Mib(Median(reference.anon)),
      plus_mib(Median(panel.anon), Median(reference.anon)), "", "");
  Row("of VmRSS: mapped files (RssFile), median", Mib(Median(panel.file)),
      Mib(Median(reference.file)), plus_mib(Median(panel.file), Median(reference.file)), "", "");
  Row("the 24 pictures decoded, 2 bytes a pixel", Mib(static_cast<double>(decoded) / 1024), "",
      std::to_string(decoded) + " bytes", "", "");
  return start_pass && memory_pass ? 0 : 1;
}
