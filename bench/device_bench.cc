// device_bench: the memory of the 32-bit ARM builds of rfidd and kv610ui, run under qemu user mode
// in a private namespace, side by side with ARM references under the same emulator.
//   device_bench --programs DIR --emulator WORDS [--repeat N]
// DIR is the device build (rfid/rfidd, panel/kv610ui, bench/ack_server,
// bench/first_frame_reference), WORDS the command that runs its programs ("qemu-arm -L ...").
// The table (markdown) goes to standard output, every repeat's figures to standard error. Exit
// status: 0 when every goal is met, 1 when one is missed, 2 when it cannot measure.
//
// Under qemu the process's own figures (/proc/PID/status) also count the emulator: its code, the
// translation cache and a host thread with its own stack per guest thread. qemu is started with a
// fixed guest base (-B), so the guest's 4 GiB address space is one known host range; the guest's
// memory is then what smaps shows inside that range. qemu keeps the unused part of the range
// reserved as PROT_NONE with MAP_NORESERVE ("nr" in VmFlags); those mappings are not the guest's
// and are left out of its virtual size. Left out with them, and so missing from the guest's
// figure: PROT_NONE mappings that the guest itself made with MAP_NORESERVE (the unused tail of a
// glibc malloc arena; a few per process, none per connection).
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
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "image_set.h"
#include "pictures.h"
#include "request_frames.h"
#include "sandbox.h"

namespace {

using bench::Fixed;
using bench::Median;
using bench::Note;
using bench::SleepMs;

// Far from where the host kernel puts qemu's own mappings (below 0x7f..., and the executable
// near 0x55...), and aligned far beyond what qemu asks.
constexpr uint64_t kGuestBase = 0x200000000000;
constexpr uint64_t kGuestSpan = uint64_t{1} << 32;

constexpr char kBinDir[] = "/mnt/bin";
constexpr int kConnections = 1000;
constexpr double kPhaseLimitSeconds = 180;
constexpr int kSlots = 10000;
constexpr size_t kTableBytes = 110000;
constexpr double kFillLimitSeconds = 300;

constexpr char kWorkDir[] = "/mnt/panel";
constexpr char kControl[] = "/mnt/panel/control";
constexpr char kFirstSnap[] = "first.png";
constexpr char kSecondSnap[] = "second.png";
constexpr char kConfig[] = "/mnt/sdcard/mg/kv610.conf";
// The emulated start-up takes far longer than the native one.
constexpr int kSnapWaitMs = 60000;

constexpr double kConnectionRssGoalKib = 32;
constexpr double kConnectionsVmGoalKib = 1024 * 1024;
constexpr double kPanelGoalKib = 8 * 1024;

// Memory of one emulated process, in KiB.
struct Memory {
  // The guest's own mappings, inside the guest range: about what the device would show.
  double guest_rss = -1, guest_anon = -1, guest_vm = -1;
  // The whole qemu process (VmRSS, VmSize): an upper bound, with the emulator.
  double total_rss = -1, total_vm = -1;
  long threads = -1;
  // A mapping of the program's own file lies inside the guest range: the base took effect.
  bool program_in_range = false;
  // Guest mappings in use that were made with MAP_NORESERVE (malloc arenas): their PROT_NONE
  // tails cannot be told from the reservation, so the guest's virtual size misses them.
  int noreserve_in_use = 0;
};

bool InGuestRange(uint64_t start, uint64_t end) {
  return start >= kGuestBase && end <= kGuestBase + kGuestSpan;
}

// The figures of the process pid, which runs the program at path under qemu.
Memory ReadMemory(pid_t pid, const std::string& path) {
  Memory m;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  uint64_t start = 0, end = 0;
  std::string perms, line;
  double rss = 0, anon = 0, vm = 0;
  bool seen = false;
  while (std::getline(smaps, line)) {
    unsigned long long s = 0, e = 0;
    char p[8] = {};
    if (sscanf(line.c_str(), "%llx-%llx %7s", &s, &e, p) == 3) {
      start = s, end = e, perms = p;
      seen = true;
      size_t slash = line.find('/');
      if (InGuestRange(start, end) && slash != std::string::npos && line.substr(slash) == path) {
        m.program_in_range = true;
      }
      continue;
    }
    if (!seen || !InGuestRange(start, end)) continue;
    if (line.compare(0, 4, "Rss:") == 0) rss += atof(line.c_str() + 4);
    if (line.compare(0, 10, "Anonymous:") == 0) anon += atof(line.c_str() + 10);
    if (line.compare(0, 8, "VmFlags:") == 0) {
      // qemu's reservation of the unused guest range: no access, not backed.
      bool noreserve = (line + " ").find(" nr ") != std::string::npos;
      bool reserved = noreserve && perms.compare(0, 3, "---") == 0;
      if (!reserved) vm += static_cast<double>(end - start) / 1024;
      if (noreserve && !reserved) ++m.noreserve_in_use;
    }
  }
  if (!seen) return m;
  m.guest_rss = rss, m.guest_anon = anon, m.guest_vm = vm;
  if (m.noreserve_in_use > 0) {
    Note(
        "%s: %d guest mappings made with MAP_NORESERVE are in use; the guest's virtual size "
        "misses their unused parts",
        path.c_str(), m.noreserve_in_use);
  }
  bench::ProcStatus status = bench::ReadProcStatus(pid);
  m.total_rss = static_cast<double>(status.rss_kib);
  m.total_vm = static_cast<double>(status.vm_size_kib);
  m.threads = status.threads;
  return m;
}

std::string Kib(double kib) {
  return Fixed(kib, 1) + " KiB";
}
std::string Mib(double kib) {
  return Fixed(kib / 1024, 2) + " MiB";
}
std::string Plus(double a, double b, std::string (*unit)(double)) {
  return (a >= b ? "+" : "-") + unit(a >= b ? a - b : b - a);
}

void Row(const std::string& name, const std::string& program, const std::string& reference,
         const std::string& comparison, const std::string& goal, const std::string& verdict) {
  printf("| %s | %s | %s | %s | %s | %s |\n", name.c_str(), program.c_str(), reference.c_str(),
         comparison.c_str(), goal.c_str(), verdict.c_str());
}

// --- the programs ---

// The device build's programs, read before anything covers the build directory, and written to
// /mnt/bin after every fresh device tree.
struct Binary {
  const char* name;
  const char* build_path;  // under the device build
  std::string bytes;
  std::string Path() const { return std::string(kBinDir) + "/" + name; }
};
Binary rfidd = {"rfidd", "rfid/rfidd", {}};
Binary kv610ui = {"kv610ui", "panel/kv610ui", {}};
Binary ack_server = {"ack_server", "bench/ack_server", {}};
Binary first_frame = {"first_frame_reference", "bench/first_frame_reference", {}};
Binary* const kBinaries[] = {&rfidd, &kv610ui, &ack_server, &first_frame};

bool LoadBinaries(const std::string& dir) {
  for (Binary* b : kBinaries) {
    b->bytes = sandbox::ReadFile(dir + "/" + b->build_path);
    if (b->bytes.size() < 4 || b->bytes.compare(0, 4,
                                                "\x7f"
                                                "ELF") != 0) {
      Note("%s/%s: missing or not a program", dir.c_str(), b->build_path);
      return false;
    }
  }
  return true;
}

bool InstallBinaries() {
  mkdir(kBinDir, 0755);
  for (const Binary* b : kBinaries) {
    if (!sandbox::WriteFile(b->Path(), b->bytes, 0755)) return false;
  }
  return true;
}

// A fresh device tree with the programs in it.
bool FreshTree() {
  bench::ResetDeviceTree();
  if (InstallBinaries()) return true;
  Note("cannot copy the programs to %s", kBinDir);
  return false;
}

// Starts the program at path under the emulator as a child, with args; its pid or -1.
pid_t StartEmulated(const std::string& path, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    // Never outlive the bench, even when it crashes.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sandbox::ExecProgram(path, args);
    _exit(127);
  }
  return pid;
}

// The ARM reference server on its port, accepting; -1 when it does not come up.
pid_t StartAckServer() {
  pid_t pid = StartEmulated(ack_server.Path(), {std::to_string(bench::kReferencePort)});
  // Wait until it listens; this first connection is closed before any baseline.
  int first = pid > 0 ? bench::ConnectTo(bench::kReferencePort, 20000) : -1;
  if (first >= 0) {
    close(first);
    return pid;
  }
  bench::StopReference(pid);
  return -1;
}

bool StartDaemon(sandbox::Daemon* daemon) {
  if (bench::StartReadyDaemon(daemon, {})) return true;
  Note("rfidd did not come up; its standard error:\n%s", sandbox::Err().c_str());
  sandbox::StopDaemon(daemon);
  return false;
}

// --- 1. a thousand connections held ---

struct Held {
  int answered = 0;  // on the second pass, with all of them open
  long threads_added = 0;
  // Per connection, KiB.
  double guest_rss = 0, guest_vm = 0, total_rss = 0, total_vm = 0;
};

// Opens the connections to port, served by pid (running the program at path), one after the
// other, each answered once; then with all of them open a second 0x20 on every one. False when
// one could not be opened or answered on the first pass.
bool HoldConnections(uint16_t port, pid_t pid, const std::string& path, Held* out) {
  const sandbox::Bytes request = RequestFrame(1, kCommandPing);
  uint8_t reply[64];
  // Let the server settle into its idle state before the baseline.
  SleepMs(500);
  Memory before = ReadMemory(pid, path);
  if (!before.program_in_range) {
    Note("%s: its mappings are not at the guest base; is -B honoured?", path.c_str());
    return false;
  }
  std::vector<int> fds;
  double end = bench::NowSeconds() + kPhaseLimitSeconds;
  bool ok = true;
  for (int i = 0; i < kConnections && ok; ++i) {
    int fd = bench::ConnectTo(port);
    if (fd < 0) {
      Note("connections: connection %d not accepted", i);
      ok = false;
      break;
    }
    fds.push_back(fd);
    if (!bench::IsAck(reply, bench::RoundTrip(fd, request, reply, sizeof reply))) {
      Note("connections: connection %d not answered", i);
      ok = false;
    }
    if (bench::NowSeconds() > end) ok = false;
  }
  if (ok) {
    for (int fd : fds) {
      if (bench::IsAck(reply, bench::RoundTrip(fd, request, reply, sizeof reply))) ++out->answered;
      if (bench::NowSeconds() > end) break;
    }
    SleepMs(500);
    Memory with = ReadMemory(pid, path);
    out->threads_added = with.threads - before.threads;
    out->guest_rss = (with.guest_rss - before.guest_rss) / kConnections;
    out->guest_vm = (with.guest_vm - before.guest_vm) / kConnections;
    out->total_rss = (with.total_rss - before.total_rss) / kConnections;
    out->total_vm = (with.total_vm - before.total_vm) / kConnections;
  }
  for (int fd : fds) close(fd);
  return ok;
}

struct HeldFigures {
  int least_answered = kConnections, least_ref_answered = kConnections;
  long threads = 0, ref_threads = 0;
  std::vector<double> rss, vm, total_rss, total_vm;
  std::vector<double> ref_rss, ref_vm, ref_total_rss, ref_total_vm;
};

bool MeasureConnections(int repeat, HeldFigures* f) {
  for (int rep = 0; rep < repeat; ++rep) {
    if (!FreshTree()) return false;
    sandbox::Daemon daemon;
    Held d;
    bool ok =
        StartDaemon(&daemon) && HoldConnections(bench::kDaemonPort, daemon.pid, rfidd.Path(), &d);
    sandbox::StopDaemon(&daemon);
    pid_t reference = ok ? StartAckServer() : -1;
    Held r;
    ok = ok && reference > 0 &&
         HoldConnections(bench::kReferencePort, reference, ack_server.Path(), &r);
    bench::StopReference(reference);
    if (!ok) {
      Note("connections: repeat %d failed", rep + 1);
      return false;
    }
    Note(
        "connections: repeat %d: rfidd %d answered, %ld threads added, per connection guest %.1f "
        "KiB RSS %.1f KiB virtual, qemu %.1f KiB RSS %.1f KiB virtual; reference %d answered, "
        "guest %.1f KiB RSS %.1f KiB virtual, qemu %.1f KiB RSS %.1f KiB virtual",
        rep + 1, d.answered, d.threads_added, d.guest_rss, d.guest_vm, d.total_rss, d.total_vm,
        r.answered, r.guest_rss, r.guest_vm, r.total_rss, r.total_vm);
    f->least_answered = std::min(f->least_answered, d.answered);
    f->least_ref_answered = std::min(f->least_ref_answered, r.answered);
    f->threads = d.threads_added, f->ref_threads = r.threads_added;
    f->rss.push_back(d.guest_rss), f->vm.push_back(d.guest_vm);
    f->total_rss.push_back(d.total_rss), f->total_vm.push_back(d.total_vm);
    f->ref_rss.push_back(r.guest_rss), f->ref_vm.push_back(r.guest_vm);
    f->ref_total_rss.push_back(r.total_rss), f->ref_total_vm.push_back(r.total_vm);
  }
  return true;
}

// --- 2. rfidd idle ---

// The table file as rfidd itself saves it with every slot set; empty on failure.
std::string FullTable() {
  if (!FreshTree()) return "";
  sandbox::Daemon daemon;
  if (!StartDaemon(&daemon)) return "";
  int fd = bench::ConnectTo(bench::kDaemonPort);
  bool ok = fd >= 0;
  uint8_t reply[64];
  double end = bench::NowSeconds() + kFillLimitSeconds;
  for (int user = 0; ok && user < kSlots; ++user) {
    int site = user % 65536, card = (user * 7 + 1) % 65536;
    sandbox::Bytes store = SetCardRequest(1, static_cast<uint16_t>(user),
                                          static_cast<uint16_t>(site), static_cast<uint16_t>(card));
    ok = bench::IsAck(reply, bench::RoundTrip(fd, store, reply, sizeof reply)) &&
         bench::NowSeconds() < end;
  }
  // A poll with no event pending saves the changed table.
  ok = ok && bench::IsAck(reply, bench::RoundTrip(fd, RequestFrame(1, kCommandReportEvent), reply,
                                                  sizeof reply));
  if (fd >= 0) close(fd);
  sandbox::StopDaemon(&daemon);
  std::string table = sandbox::ReadFile(sandbox::kTablePath);
  if (!ok || table.size() != kTableBytes) {
    Note("idle: could not fill the table (%zu bytes saved)", table.size());
    return "";
  }
  return table;
}

// Every repeat's readings of one program in one state, for the medians.
struct Figures {
  std::vector<double> rss, anon, vm, total_rss, total_vm;
};

void Keep(Figures* f, const Memory& m) {
  f->rss.push_back(m.guest_rss), f->anon.push_back(m.guest_anon), f->vm.push_back(m.guest_vm);
  f->total_rss.push_back(m.total_rss), f->total_vm.push_back(m.total_vm);
}

// rfidd started on a fresh tree, with table as its table file (none when empty), idle.
bool MeasureIdleDaemon(const std::string& table, Memory* m) {
  if (!FreshTree()) return false;
  if (!table.empty() && !sandbox::WriteFile(sandbox::kTablePath, table)) return false;
  sandbox::Daemon daemon;
  if (!StartDaemon(&daemon)) return false;
  SleepMs(500);
  *m = ReadMemory(daemon.pid, rfidd.Path());
  sandbox::StopDaemon(&daemon);
  // Without a file it says so; with the full file it must have read it.
  bool missing = sandbox::CountOf(sandbox::Out(), "ReadRfidAuthFile can't open file") > 0;
  if (missing != table.empty()) {
    Note("idle: rfidd %s the table file", missing ? "did not read" : "found");
    return false;
  }
  return m->program_in_range;
}

bool MeasureIdle(int repeat, Figures* empty, Figures* full, Figures* reference) {
  std::string table = FullTable();
  if (table.empty()) return false;
  for (int rep = 0; rep < repeat; ++rep) {
    Memory e, t, r;
    if (!MeasureIdleDaemon("", &e) || !MeasureIdleDaemon(table, &t)) return false;
    if (!FreshTree()) return false;
    pid_t pid = StartAckServer();
    if (pid > 0) {
      SleepMs(500);
      r = ReadMemory(pid, ack_server.Path());
    }
    bench::StopReference(pid);
    if (!r.program_in_range) return false;
    Note(
        "idle: repeat %d: rfidd no table file guest %.0f KiB RSS (%.0f anonymous) %.0f KiB "
        "virtual, qemu %.0f KiB RSS; full table guest %.0f KiB RSS (%.0f anonymous) %.0f KiB "
        "virtual, qemu %.0f KiB RSS; ack_server guest %.0f KiB RSS (%.0f anonymous) %.0f KiB "
        "virtual, qemu %.0f KiB RSS",
        rep + 1, e.guest_rss, e.guest_anon, e.guest_vm, e.total_rss, t.guest_rss, t.guest_anon,
        t.guest_vm, t.total_rss, r.guest_rss, r.guest_anon, r.guest_vm, r.total_rss);
    Keep(empty, e), Keep(full, t), Keep(reference, r);
  }
  return true;
}

// --- 3. kv610ui after its first frame ---

int inotify_fd = -1;

// Waits until a snapshot named name is renamed into the work directory; false when the process
// behind pidfd ends first or after the wait limit.
bool WaitForSnapshot(const char* name, int pidfd) {
  return bench::WaitForRename(inotify_fd, name, pidfd, kSnapWaitMs);
}

// Starts the GUI program at path headless with a manual clock, waits for its first frame and a
// second snapshot, reads its memory and closes it. False, with the reason, when a step fails.
bool MeasureFrame(const Binary& program, Memory* m) {
  std::string first = std::string(kWorkDir) + "/" + kFirstSnap;
  std::string second = std::string(kWorkDir) + "/" + kSecondSnap;
  std::string out_path = std::string("/mnt/") + program.name + ".out";
  std::string err_path = std::string("/mnt/") + program.name + ".err";
  unlink(first.c_str());
  unlink(second.c_str());
  // Read and write: the "snap" line waits in the pipe until the program reads the FIFO, which it
  // does only once its first frame is painted.
  int control = open(kControl, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok =
      control >= 0 && out >= 0 && err >= 0 && bench::WriteLine(control, "snap " + first + "\n");
  bench::DrainEvents(inotify_fd);
  pid_t pid = ok ? fork() : -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (chdir(kWorkDir) != 0) _exit(127);
    dup2(out, 1);
    dup2(err, 2);
    setenv("KVGUI_DISPLAY", "headless", 1);
    setenv("KVGUI_INPUT", "none", 1);
    setenv("KVGUI_CLOCK", "manual", 1);
    setenv("KVGUI_CONTROL", kControl, 1);
    sandbox::ExecProgram(program.Path(), {});
    _exit(127);
  }
  if (out >= 0) close(out);
  if (err >= 0) close(err);
  int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
  ok = ok && pidfd >= 0 && WaitForSnapshot(kFirstSnap, pidfd);
  ok = ok && bench::WriteLine(control, "snap " + second + "\n") &&
       WaitForSnapshot(kSecondSnap, pidfd);
  if (ok) *m = ReadMemory(pid, program.Path());
  ok = ok && m->program_in_range;
  if (ok) bench::WriteLine(control, "close\n");
  int status = -1;
  if (pidfd >= 0) {
    status = bench::Reap(pid, pidfd, ok ? kSnapWaitMs : 0);
    close(pidfd);
  } else {
    bench::StopReference(pid);
  }
  if (control >= 0) close(control);
  if (!ok || status != 0) {
    Note("%s: %s (wait status %d); its standard error:\n%s", program.name,
         ok ? "did not end with 0 on close" : "no snapshot, or it ended early", status,
         sandbox::ReadFile(err_path).c_str());
    return false;
  }
  Png png;
  std::string why;
  if (!ReadPng(first, &png, &why) || png.width != 480 || png.height != 272) {
    Note("%s: the first snapshot is not a 480x272 frame: %s", program.name, why.c_str());
    return false;
  }
  return true;
}

// The work directory with the repository's pictures and the device's layout configuration, and
// /tmp covered so that the panel's call-control link finds no service and leaves no socket file.
bool PreparePanel() {
  if (!FreshTree()) return false;
  mkdir(kWorkDir, 0755);
  std::string res = std::string(kWorkDir) + "/res";
  mkdir(res.c_str(), 0755);
  for (const char* file : kImageFiles) {
    const char* name = file + 4;  // after "res/"
    std::string data = sandbox::ReadFile(std::string(REPO_DIR) + "/res/" + name);
    if (data.empty() || !sandbox::WriteFile(res + "/" + name, data)) {
      Note("res/%s: missing or not copied", name);
      return false;
    }
  }
  mkdir("/mnt/sdcard", 0755);
  mkdir("/mnt/sdcard/mg", 0755);
  std::string config = sandbox::ReadFile(std::string(REPO_DIR) + "/device/conf/kv610.conf");
  if (config.empty() || !sandbox::WriteFile(kConfig, config)) {
    Note("device/conf/kv610.conf: missing or not copied");
    return false;
  }
  if (mkfifo(kControl, 0600) != 0) {
    Note("mkfifo %s: %s", kControl, strerror(errno));
    return false;
  }
  inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0 || inotify_add_watch(inotify_fd, kWorkDir, IN_MOVED_TO) < 0) {
    Note("inotify on %s: %s", kWorkDir, strerror(errno));
    return false;
  }
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=16m,mode=1777") != 0) {
    Note("mount tmpfs on /tmp: %s", strerror(errno));
    return false;
  }
  return true;
}

bool MeasurePanel(int repeat, Figures* panel, Figures* reference) {
  if (!PreparePanel()) return false;
  for (int rep = 0; rep < repeat; ++rep) {
    Memory p, r;
    // The order alternates, as in the native panel bench.
    bool ok = rep % 2 == 0 ? MeasureFrame(kv610ui, &p) && MeasureFrame(first_frame, &r)
                           : MeasureFrame(first_frame, &r) && MeasureFrame(kv610ui, &p);
    if (!ok) return false;
    Note(
        "panel: repeat %d: kv610ui guest %.0f KiB RSS (%.0f anonymous) %.0f KiB virtual, qemu %.0f "
        "KiB RSS; reference guest %.0f KiB RSS (%.0f anonymous) %.0f KiB virtual, qemu %.0f KiB "
        "RSS",
        rep + 1, p.guest_rss, p.guest_anon, p.guest_vm, p.total_rss, r.guest_rss, r.guest_anon,
        r.guest_vm, r.total_rss);
    Keep(panel, p), Keep(reference, r);
  }
  return true;
}

// --- the table ---

bool PrintConnections(const HeldFigures& f) {
  double rss = Median(f.rss), ref_rss = Median(f.ref_rss);
  double vm = Median(f.vm), ref_vm = Median(f.ref_vm);
  bool answered = f.least_answered == kConnections;
  bool rss_pass = rss <= kConnectionRssGoalKib;
  bool vm_pass = vm * kConnections <= kConnectionsVmGoalKib;
  Row("1. 1000 connections held, each answered", std::to_string(f.least_answered) + "/1000",
      std::to_string(f.least_ref_answered) + "/1000", "", "all answered", bench::Verdict(answered));
  Row("threads added", std::to_string(f.threads), std::to_string(f.ref_threads), "", "", "");
  Row("RSS per held connection, guest", Kib(rss), Kib(ref_rss), Plus(rss, ref_rss, Kib),
      "<= 32 KiB", bench::Verdict(rss_pass));
  Row("virtual memory per held connection, guest", Kib(vm), Kib(ref_vm),
      "x1000 = " + Fixed(vm * kConnections / 1024, 0) + " MiB", "x1000 <= 1 GiB",
      bench::Verdict(vm_pass));
  Row("RSS per held connection, whole qemu process", Kib(Median(f.total_rss)),
      Kib(Median(f.ref_total_rss)), "with the emulator's own", "", "");
  Row("virtual memory per held connection, whole qemu process", Kib(Median(f.total_vm)),
      Kib(Median(f.ref_total_vm)), "host address space", "", "");
  return answered && rss_pass && vm_pass;
}

void PrintIdle(const Figures& empty, const Figures& full, const Figures& reference) {
  Row("2. rfidd idle, no table file: RSS, guest", Mib(Median(empty.rss)),
      "ack_server " + Mib(Median(reference.rss)),
      Plus(Median(empty.rss), Median(reference.rss), Mib), "", "");
  Row("rfidd idle, full 10000-slot table: RSS, guest", Mib(Median(full.rss)), "",
      Plus(Median(full.rss), Median(empty.rss), Mib) + " against no table", "", "");
  Row("of it anonymous, no table file", Mib(Median(empty.anon)),
      "ack_server " + Mib(Median(reference.anon)),
      Plus(Median(empty.anon), Median(reference.anon), Mib), "", "");
  Row("of it anonymous, full table", Mib(Median(full.anon)), "",
      Plus(Median(full.anon), Median(empty.anon), Mib) + " against no table", "", "");
  // qemu maps the guest's main stack whole; the device's kernel grows it as it is used.
  Row("rfidd idle, no table file: virtual, guest", Mib(Median(empty.vm)),
      "ack_server " + Mib(Median(reference.vm)), "with an 8 MiB main stack mapped whole", "", "");
  Row("rfidd idle, full table: virtual, guest", Mib(Median(full.vm)), "", "", "", "");
  Row("rfidd idle, no table file: RSS, whole qemu process", Mib(Median(empty.total_rss)),
      "ack_server " + Mib(Median(reference.total_rss)), "", "", "");
  Row("rfidd idle, full table: RSS, whole qemu process", Mib(Median(full.total_rss)), "", "", "",
      "");
}

bool PrintPanel(const Figures& p, const Figures& r) {
  double rss = Median(p.rss), ref_rss = Median(r.rss);
  bool pass = rss <= kPanelGoalKib;
  Row("3. kv610ui after the first frame: RSS, guest", Mib(rss), Mib(ref_rss),
      Plus(rss, ref_rss, Mib), "<= 8 MiB", bench::Verdict(pass));
  Row("of it anonymous, guest", Mib(Median(p.anon)), Mib(Median(r.anon)),
      Plus(Median(p.anon), Median(r.anon), Mib), "", "");
  Row("of it mapped files, guest", Mib(rss - Median(p.anon)), Mib(ref_rss - Median(r.anon)), "", "",
      "");
  Row("kv610ui after the first frame: virtual, guest", Mib(Median(p.vm)), Mib(Median(r.vm)),
      Plus(Median(p.vm), Median(r.vm), Mib), "", "");
  Row("kv610ui after the first frame: RSS, whole qemu process", Mib(Median(p.total_rss)),
      Mib(Median(r.total_rss)), Plus(Median(p.total_rss), Median(r.total_rss), Mib), "", "");
  return pass;
}

int Usage() {
  fprintf(stderr, "usage: device_bench --programs DIR --emulator WORDS [--repeat N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::Enter(argc, argv);
  std::string dir, emulator;
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--programs" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--emulator" && i + 1 < argc) {
      emulator = argv[++i];
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = atoi(argv[++i]);
      if (repeat < 1 || repeat > 100) return Usage();
    } else {
      return Usage();
    }
  }
  if (dir.empty() || emulator.empty()) return Usage();
  // Before anything covers the build directory (the panel's part covers /tmp).
  if (!LoadBinaries(dir)) return 2;
  char base[32];
  snprintf(base, sizeof base, "0x%" PRIx64, kGuestBase);
  emulator += std::string(" -B ") + base;
  Note("programs of %s, run as: %s PROGRAM", dir.c_str(), emulator.c_str());
  sandbox::SetDaemon(rfidd.Path(), emulator);
  // The client holds one end of every connection, the server the other.
  if (!bench::RaiseOpenFilesLimit(kConnections + 100)) {
    Note("cannot raise the open-files limit to %d", kConnections + 100);
    return 2;
  }

  HeldFigures held;
  Figures empty, full, idle_reference;
  Figures panel, frame_reference;
  Note("1. a thousand connections held, %d repeats", repeat);
  if (!MeasureConnections(repeat, &held)) return 2;
  Note("2. rfidd idle: filling a table of %d slots first", kSlots);
  if (!MeasureIdle(repeat, &empty, &full, &idle_reference)) return 2;
  Note("3. kv610ui after its first frame, %d repeats", repeat);
  if (!MeasurePanel(repeat, &panel, &frame_reference)) return 2;

  printf("| benchmark | 32-bit program | reference | comparison | goal | result |\n");
  printf("|---|---|---|---|---|---|\n");
  bool pass = PrintConnections(held);
  PrintIdle(empty, full, idle_reference);
  pass = PrintPanel(panel, frame_reference) && pass;
  return pass ? 0 : 1;
}
