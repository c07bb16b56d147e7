// A thousand connections held at once. Each is opened and answered once, then, with all of them
// open, answered again; the server's resident and virtual memory with them open, less the figure
// before the first one, divided by their number, is the cost of one held connection.
#include <unistd.h>

#include <algorithm>

#include "benchmarks.h"
#include "request_frames.h"

namespace bench {
namespace {

constexpr int kConnections = 1000;
constexpr double kPhaseLimitSeconds = 60;

struct Held {
  int answered = 0;  // connections answered on the second pass, with all of them open
  long threads_added = 0;
  double rss_kib_per_connection = 0;
  double vm_kib_per_connection = 0;
};

// Opens the connections to port, served by the process pid; false when one could not be opened
// or answered on the first pass.
bool HoldConnections(uint16_t port, pid_t pid, Held* out) {
  const sandbox::Bytes request = RequestFrame(1, kCommandPing);
  uint8_t reply[64];
  // Let the server settle into its idle state before the baseline.
  SleepMs(300);
  ProcStatus before = ReadProcStatus(pid);
  std::vector<int> fds;
  double end = NowSeconds() + kPhaseLimitSeconds;
  bool ok = true;
  for (int i = 0; i < kConnections && ok; ++i) {
    int fd = ConnectTo(port);
    if (fd < 0) {
      Note("connections: connection %d not accepted", i);
      ok = false;
      break;
    }
    fds.push_back(fd);
    if (!IsAck(reply, RoundTrip(fd, request, reply, sizeof reply))) {
      Note("connections: connection %d not answered", i);
      ok = false;
    }
    if (NowSeconds() > end) ok = false;
  }
  if (ok) {
    for (int fd : fds) {
      if (IsAck(reply, RoundTrip(fd, request, reply, sizeof reply))) ++out->answered;
      if (NowSeconds() > end) break;
    }
    SleepMs(300);
    ProcStatus with = ReadProcStatus(pid);
    out->threads_added = with.threads - before.threads;
    out->rss_kib_per_connection = static_cast<double>(with.rss_kib - before.rss_kib) / kConnections;
    out->vm_kib_per_connection =
        static_cast<double>(with.vm_size_kib - before.vm_size_kib) / kConnections;
  }
  for (int fd : fds) close(fd);
  return ok;
}

}  // namespace

std::vector<Row> ConnectionsBenchmark(int repeat) {
  // The client holds one end of every connection, the server the other; the daemon and the
  // reference inherit the limit.
  constexpr int kOpenFiles = kConnections + 100;
  if (!RaiseOpenFilesLimit(kOpenFiles)) {
    Note("connections: cannot raise the open-files limit to %d", kOpenFiles);
    return {{"2. 1000 connections held", "-", "-", "open-files limit too low", "", "FAIL"}};
  }
  std::vector<double> rss, vm, ref_rss, ref_vm;
  int least_answered = kConnections;
  bool ok = true;
  for (int rep = 0; rep < repeat && ok; ++rep) {
    ResetDeviceTree();
    sandbox::Daemon daemon;
    Held d;
    ok = StartReadyDaemon(&daemon, {}) && HoldConnections(kDaemonPort, daemon.pid, &d);
    sandbox::StopDaemon(&daemon);

    pid_t reference = StartReference(kReferencePort);
    // Wait until it listens; this first connection is closed before the baseline.
    int first = reference > 0 ? ConnectTo(kReferencePort) : -1;
    if (first >= 0) close(first);
    Held r;
    ok = ok && first >= 0 && HoldConnections(kReferencePort, reference, &r);
    StopReference(reference);
    if (!ok) {
      Note("connections: repeat %d failed", rep + 1);
      break;
    }
    Note(
        "connections: repeat %d: rfidd %d answered, %ld threads added, %.1f KiB RSS and %.1f KiB "
        "virtual each; reference %.1f KiB RSS and %.1f KiB virtual each",
        rep + 1, d.answered, d.threads_added, d.rss_kib_per_connection, d.vm_kib_per_connection,
        r.rss_kib_per_connection, r.vm_kib_per_connection);
    if (d.threads_added != kConnections) {
      Note("connections: rfidd runs %ld more threads, not one per connection", d.threads_added);
    }
    least_answered = std::min(least_answered, d.answered);
    rss.push_back(d.rss_kib_per_connection);
    vm.push_back(d.vm_kib_per_connection);
    ref_rss.push_back(r.rss_kib_per_connection);
    ref_vm.push_back(r.vm_kib_per_connection);
  }
  if (!ok) return {{"2. 1000 connections held", "-", "-", "run failed", "", "FAIL"}};
  double rss_each = Median(rss);
  double vm_each = Median(vm);
  return {
      {"2. 1000 connections held, answered", std::to_string(least_answered) + "/1000", "", "",
       "all answered", Verdict(least_answered == kConnections)},
      {"   RSS per held connection", Fixed(rss_each, 1) + " KiB",
       Fixed(Median(ref_rss), 1) + " KiB", "", "<= 32 KiB", Verdict(rss_each <= 32)},
      // A 32-bit process has about 3 GiB of address space; default 8 MiB stacks would need 8 GiB.
      {"   virtual memory per held connection", Fixed(vm_each, 1) + " KiB",
       Fixed(Median(ref_vm), 1) + " KiB", "x1000 = " + Fixed(vm_each * 1000 / 1024, 0) + " MiB",
       "x1000 <= 1 GiB", Verdict(vm_each * 1000 <= 1024 * 1024)},
  };
}

}  // namespace bench
