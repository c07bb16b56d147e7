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
#include <unistd.h>

#include <cstdio>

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

}  // namespace

std::vector<Row> RateBenchmark(int repeat) {
  bool two_cpus = RunOnCpu(kServerCpu) && RunOnCpu(kClientCpu);
  RunOnCpu(-1);
  if (!two_cpus) {
    Note("rate: needs CPUs 0 and 1");
    return {{"1. one connection", "-", "-", "needs two CPUs", ">= 0.80", "FAIL"}};
  }
  Pairs one_ack, one_clock, two_ack, two_clock;
  bool ok = true;
  for (int rep = 0; rep < repeat && ok; ++rep) {
    ok = MeasureRates(kServerCpu, &one_ack, &one_clock) &&
         MeasureRates(kClientCpu, &two_ack, &two_clock);
  }
  if (!ok) {
    Note("rate: run failed");
    for (Pairs* p : {&one_ack, &one_clock, &two_ack, &two_clock}) p->ratio.clear();
  }
  return {RateRow("1. one connection, 0x20, one CPU", one_ack),
          RateRow("   one connection, 0x24, one CPU", one_clock),
          RateRow("   one connection, 0x20, two CPUs", two_ack),
          RateRow("   one connection, 0x24, two CPUs", two_clock)};
}

}  // namespace bench
