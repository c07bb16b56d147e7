// Request then reply in turn on one connection. The daemon logs every chunk to its standard
// output, a file on tmpfs; the reference does nothing but answer. Rounds alternate between the
// two so that a noisy neighbour hurts both alike; every round gives one ratio.
//
// Left to the scheduler, client and server land on one CPU in some rounds and on two in others,
// and the rate jumps by ten times between the two. So both layouts are pinned and measured:
//   one CPU:  client and server share a CPU; the rate is bound by the CPU time of a round trip,
//             which is where the server's own work shows;
//   two CPUs: the client runs on its own CPU, as a remote client would; the rate is bound by the
//             wake-up of the other CPU, which hides most of the server's work.
//
// Eight connections at once: eight clients, each a thread that sends request after request, four
// on each CPU, and each connection's server thread pinned to its client's CPU. Each CPU then runs
// four client-server pairs as in the one-CPU layout, and the server threads of the two CPUs run at
// the same time: what they share, and wait for each other on, shows as a lower rate.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "benchmarks.h"
#include "request_frames.h"

namespace bench {
namespace {

constexpr int kRequestsPerRound = 20000;
// Across CPUs a round trip takes ten times longer; fewer requests keep the run short.
constexpr int kRequestsPerRoundTwoCpus = 5000;
constexpr int kRoundsPerRepeat = 3;
constexpr int kWarmUpRequests = 1000;
// A round that takes longer than this is abandoned: something is wrong, not slow.
constexpr double kRoundLimitSeconds = 60;
constexpr int kServerCpu = 1;
constexpr int kClientCpu = 0;
constexpr int kClientsAtOnce = 8;
// Per client and round: 80000 requests a round. Their log lines, about 9 MB, fit the namespace's
// tmpfs three rounds and the warm-up a daemon.
constexpr int kRequestsPerClient = 10000;
// After a shorter warm-up the first round came out about a tenth lower than the others.
constexpr int kWarmUpRequestsPerClient = 2000;

// Requests per second over count round trips; 0 when a reply was missing or wrong.
double TimeRequests(int fd, const sandbox::Bytes& request, int count, int reply_size) {
  uint8_t reply[64];
  double start = NowSeconds();
  for (int i = 0; i < count; ++i) {
    int n = RoundTrip(fd, request, reply, sizeof reply);
    if (n != reply_size || reply[0] != 0x7E) {
      Note("rate: request %d got a reply of %d bytes", i, n);
      return 0;
    }
    if ((i & 1023) == 0 && NowSeconds() - start > kRoundLimitSeconds) return 0;
  }
  return count / (NowSeconds() - start);
}

struct Pairs {
  std::vector<double> rfidd, reference, ratio;
};

Row RateRow(const std::string& name, const Pairs& p) {
  double ratio = Median(p.ratio);
  if (!p.ratio.empty()) {
    Note("rate: %s: ratio median %.2f, from %.2f to %.2f over %zu rounds", name.c_str(), ratio,
         *std::min_element(p.ratio.begin(), p.ratio.end()), Max(p.ratio), p.ratio.size());
  }
  return {name,
          Fixed(Median(p.rfidd), 0) + " req/s",
          Fixed(Median(p.reference), 0) + " req/s",
          "rfidd/ref " + Fixed(ratio, 2),
          ">= 0.80",
          Verdict(!p.ratio.empty() && ratio >= 0.80)};
}

// One fresh daemon and reference, servers on kServerCpu and the client on client_cpu; adds
// kRoundsPerRepeat rounds of both commands to ack and clock. False when anything failed.
bool MeasureRates(int client_cpu, Pairs* ack, Pairs* clock) {
  // 0x20 is answered with the acknowledgement like the reference; 0x24 also reads the clock,
  // logs one more line and answers 19 bytes.
  const sandbox::Bytes ack_request = RequestFrame(1, kCommandPing);
  const sandbox::Bytes clock_request = RequestFrame(1, kCommandReadClock);
  const int requests = client_cpu == kServerCpu ? kRequestsPerRound : kRequestsPerRoundTwoCpus;
  ResetDeviceTree();
  // Both servers and all their threads inherit the CPU of the process that starts them.
  RunOnCpu(kServerCpu);
  sandbox::Daemon daemon;
  pid_t reference = StartReference(kReferencePort);
  bool ok = StartReadyDaemon(&daemon, {}) && reference > 0;
  RunOnCpu(client_cpu);
  int d = ok ? ConnectTo(kDaemonPort) : -1;
  int r = ok ? ConnectTo(kReferencePort) : -1;
  ok = ok && d >= 0 && r >= 0 && TimeRequests(d, ack_request, kWarmUpRequests, 6) > 0 &&
       TimeRequests(r, ack_request, kWarmUpRequests, 6) > 0;
  for (int round = 0; ok && round < kRoundsPerRepeat; ++round) {
    double dr, rr, dc, rc;
    // Alternate which goes first, so that neither always runs on a cooler cache.
    if (round % 2 == 0) {
      dr = TimeRequests(d, ack_request, requests, 6);
      rr = TimeRequests(r, ack_request, requests, 6);
      dc = TimeRequests(d, clock_request, requests, 19);
      rc = TimeRequests(r, clock_request, requests, 6);
    } else {
      rc = TimeRequests(r, clock_request, requests, 6);
      dc = TimeRequests(d, clock_request, requests, 19);
      rr = TimeRequests(r, ack_request, requests, 6);
      dr = TimeRequests(d, ack_request, requests, 6);
    }
    if (dr <= 0 || rr <= 0 || dc <= 0 || rc <= 0) {
      ok = false;
      break;
    }
    ack->rfidd.push_back(dr);
    ack->reference.push_back(rr);
    ack->ratio.push_back(dr / rr);
    clock->rfidd.push_back(dc);
    clock->reference.push_back(rc);
    clock->ratio.push_back(dc / rc);
    Note("rate (%s): round %d: 0x20 %.0f vs %.0f req/s (%.2f), 0x24 %.0f vs %.0f (%.2f)",
         client_cpu == kServerCpu ? "one CPU" : "two CPUs", round + 1, dr, rr, dr / rr, dc, rc,
         dc / rc);
  }
  // The daemon must really have logged every request to its file, or the comparison is void.
  long logged = sandbox::CountOf(sandbox::Out(), "rfid cmd=");
  long expected = kWarmUpRequests + 2L * requests * kRoundsPerRepeat;
  if (ok && logged < expected) {
    Note("rate: only %ld of %ld requests in the daemon's log", logged, expected);
    ok = false;
  }
  if (d >= 0) close(d);
  if (r >= 0) close(r);
  sandbox::StopDaemon(&daemon);
  StopReference(reference);
  RunOnCpu(-1);
  return ok;
}

// Requests per second of all connections in fds together: a client thread per connection, on
// CPU i % 2, sends count requests in turn. 0 when a reply was missing or wrong.
double TimeClientsAtOnce(const std::vector<int>& fds, const sandbox::Bytes& request, int count) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, failed{false};
  std::vector<std::thread> clients;
  for (size_t i = 0; i < fds.size(); ++i) {
    clients.emplace_back([&, i] {
      RunOnCpu(static_cast<int>(i % 2));
      ++ready;
      while (!go) std::this_thread::yield();
      uint8_t reply[64];
      for (int n = 0; n < count && !failed; ++n) {
        if (!IsAck(reply, RoundTrip(fds[i], request, reply, sizeof reply))) {
          Note("rate: connection %zu, request %d: no acknowledgement", i, n);
          failed = true;
        }
      }
    });
  }
  while (ready < static_cast<int>(fds.size())) std::this_thread::yield();
  double start = NowSeconds();
  go = true;
  for (std::thread& t : clients) t.join();
  double elapsed = NowSeconds() - start;
  return failed ? 0 : static_cast<double>(count) * static_cast<double>(fds.size()) / elapsed;
}

// A connection to port whose server thread (of process server) runs on cpu; -1 on failure. One
// request first, so that the thread is there.
int ConnectOnCpu(uint16_t port, pid_t server, int cpu) {
  std::vector<pid_t> before = ThreadIds(server);
  int fd = ConnectTo(port);
  uint8_t reply[64];
  if (fd >= 0 && !IsAck(reply, RoundTrip(fd, RequestFrame(1, kCommandPing), reply, sizeof reply))) {
    close(fd);
    return -1;
  }
  for (pid_t tid : ThreadIds(server)) {
    if (std::find(before.begin(), before.end(), tid) == before.end()) PinThread(tid, cpu);
  }
  return fd;
}

// One fresh daemon and reference with kClientsAtOnce connections each; adds kRoundsPerRepeat
// rounds of 0x20 to ack. False when anything failed.
bool MeasureClientsAtOnce(Pairs* ack) {
  const sandbox::Bytes request = RequestFrame(1, kCommandPing);
  ResetDeviceTree();
  sandbox::Daemon daemon;
  pid_t reference = StartReference(kReferencePort);
  bool ok = StartReadyDaemon(&daemon, {}) && reference > 0;
  std::vector<int> d, r;
  for (int i = 0; ok && i < kClientsAtOnce; ++i) {
    d.push_back(ConnectOnCpu(kDaemonPort, daemon.pid, i % 2));
    r.push_back(ConnectOnCpu(kReferencePort, reference, i % 2));
    ok = d.back() >= 0 && r.back() >= 0;
  }
  ok = ok && TimeClientsAtOnce(d, request, kWarmUpRequestsPerClient) > 0 &&
       TimeClientsAtOnce(r, request, kWarmUpRequestsPerClient) > 0;
  for (int round = 0; ok && round < kRoundsPerRepeat; ++round) {
    double dr, rr;
    if (round % 2 == 0) {
      dr = TimeClientsAtOnce(d, request, kRequestsPerClient);
      rr = TimeClientsAtOnce(r, request, kRequestsPerClient);
    } else {
      rr = TimeClientsAtOnce(r, request, kRequestsPerClient);
      dr = TimeClientsAtOnce(d, request, kRequestsPerClient);
    }
    if (dr <= 0 || rr <= 0) {
      ok = false;
      break;
    }
    ack->rfidd.push_back(dr);
    ack->reference.push_back(rr);
    ack->ratio.push_back(dr / rr);
    Note("rate (%d connections at once): round %d: 0x20 %.0f vs %.0f req/s (%.2f)", kClientsAtOnce,
         round + 1, dr, rr, dr / rr);
  }
  // Every request logged, or the comparison is void. Lines of connections that log at the same
  // time may reach the file a few milliseconds after their replies.
  const int expected =
      kClientsAtOnce * (1 + kWarmUpRequestsPerClient + kRoundsPerRepeat * kRequestsPerClient);
  if (ok && !sandbox::WaitForOut("rfid cmd=", 5000, expected)) {
    Note("rate: only %d of %d requests in the daemon's log",
         sandbox::CountOf(sandbox::Out(), "rfid cmd="), expected);
    ok = false;
  }
  for (int fd : d) {
    if (fd >= 0) close(fd);
  }
  for (int fd : r) {
    if (fd >= 0) close(fd);
  }
  sandbox::StopDaemon(&daemon);
  StopReference(reference);
  return ok;
}

}  // namespace

std::vector<Row> RateBenchmark(int repeat) {
  bool two_cpus = RunOnCpu(kServerCpu) && RunOnCpu(kClientCpu);
  RunOnCpu(-1);
  if (!two_cpus) {
    Note("rate: needs CPUs 0 and 1");
    return {{"1. one connection", "-", "-", "needs two CPUs", ">= 0.80", "FAIL"}};
  }
  Pairs one_ack, one_clock, two_ack, two_clock, at_once;
  bool ok = true;
  for (int rep = 0; rep < repeat && ok; ++rep) {
    ok = MeasureRates(kServerCpu, &one_ack, &one_clock) &&
         MeasureRates(kClientCpu, &two_ack, &two_clock) && MeasureClientsAtOnce(&at_once);
  }
  if (!ok) {
    Note("rate: run failed");
    for (Pairs* p : {&one_ack, &one_clock, &two_ack, &two_clock, &at_once}) p->ratio.clear();
  }
  return {RateRow("1. one connection, 0x20, one CPU", one_ack),
          RateRow("   one connection, 0x24, one CPU", one_clock),
          RateRow("   one connection, 0x20, two CPUs", two_ack),
          RateRow("   one connection, 0x24, two CPUs", two_clock),
          RateRow("   8 connections at once, 0x20", at_once)};
}

}  // namespace bench
