// From a card frame on the serial line to the pending event.
//
// The daemon reads its card reader from a pseudo-terminal; the fixture scripts answer at once.
// The benchmark writes a frame on the master side and polls 0x25 every millisecond until the
// event frame comes back. While the reader runs the card check it holds the event lock, so the
// poll in flight waits on that lock and is answered as soon as the event is set: the measuring
// error is about one loopback round trip, not the poll interval.
// Floor: the two 100 ms grace sleeps of the script calls plus the run time of the same three
// commands started alone from this process, timed right after each card.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "benchmarks.h"
#include "request_frames.h"

namespace bench {
namespace {

constexpr int kCardsPerRepeat = 20;
constexpr double kGraceSeconds = 0.200;
constexpr double kPollIntervalMs = 1;
constexpr double kCardLimitSeconds = 5;

const std::string kSbin = sandbox::kSbinDir;

void WriteFixtureScripts() {
  sandbox::WriteScript("RFIDControl.sh", "echo ENABLE\n");
  sandbox::WriteScript("CheckCard.sh", "echo \"1:$1\"\n");
  sandbox::WriteScript("rfid_short.sh", "exit 0\n");
}

// Runs command and reads its first line, as the daemon asks its scripts, without the grace sleep.
bool FirstLine(const std::string& command, int size) {
  FILE* pipe = popen(command.c_str(), "re");
  if (pipe == nullptr) return false;
  char line[256];
  bool got = fgets(line, size, pipe) != nullptr;
  pclose(pipe);
  return got;
}

// Seconds that the daemon's three commands for code take on their own; negative on failure.
double ReferenceScripts(const std::string& code) {
  double start = NowSeconds();
  bool ok = FirstLine(kSbin + "/RFIDControl.sh CHECK", 128);
  int rc = system((kSbin + "/rfid_short.sh " + code + " >> /dev/null").c_str());
  ok = FirstLine(kSbin + "/CheckCard.sh \"" + code + "\"", 256) && ok && rc == 0;
  double took = NowSeconds() - start;
  return ok ? took : -1;
}

// Seconds from writing the card frame to the first event frame; negative on failure.
// *last_poll: seconds of the poll that brought the event. The reader holds the event lock over
// the card check, so that poll spans the check, and the time before it the control script and
// the short notice: where an outlier lost its time.
double CardLatency(int master, int fd, int site, int card, double* last_poll) {
  char text[16];
  snprintf(text, sizeof text, "%04X%04X", site, card);
  const sandbox::Bytes frame = sandbox::CardFrame(text);
  const sandbox::Bytes poll = RequestFrame(1, kCommandReportEvent);
  uint8_t reply[64];
  double start = NowSeconds();
  if (!sandbox::WriteAll(master, frame)) return -1;
  for (;;) {
    double sent = NowSeconds();
    int n = RoundTrip(fd, poll, reply, sizeof reply);
    double now = NowSeconds();
    *last_poll = now - sent;
    if (n == 31) {
      // Accepted as user 1, with this card's site and card bytes.
      bool right = reply[kEventCodeAt] == kEventAccepted && reply[kEventUserHighAt] == 0 &&
                   reply[kEventUserLowAt] == 1 && reply[kEventSiteHighAt] == (site >> 8) &&
                   reply[kEventSiteLowAt] == (site & 0xFF) &&
                   reply[kEventCardHighAt] == (card >> 8) &&
                   reply[kEventCardLowAt] == (card & 0xFF);
      if (!right) Note("card: the event frame does not carry card %s", text);
      return right ? now - start : -1;
    }
    if (!IsAck(reply, n) || now - start > kCardLimitSeconds) {
      Note("card: no event for card %s", text);
      return -1;
    }
    SleepMs(kPollIntervalMs);
  }
}

}  // namespace

std::vector<Row> CardBenchmark(int repeat) {
  std::vector<double> latency, floors, scripts, excess;
  bool ok = true;
  for (int rep = 0; rep < repeat && ok; ++rep) {
    ResetDeviceTree();
    WriteFixtureScripts();
    sandbox::Pty pty;
    sandbox::Daemon daemon;
    ok = sandbox::OpenPty(&pty) && StartReadyDaemon(&daemon, {pty.slave_path}) &&
         sandbox::WaitForOut("RFID Waiting for data on serial ports", 2000);
    int fd = ok ? ConnectTo(kDaemonPort) : -1;
    ok = ok && fd >= 0;
    for (int i = 0; ok && i < kCardsPerRepeat; ++i) {
      int site = 0x1000 + rep, card = 0x2000 + i;
      char code[16];
      snprintf(code, sizeof code, "%05d%05d", site, card);
      double last_poll = 0;
      double took = CardLatency(pty.master, fd, site, card, &last_poll);
      uint8_t reply[64];
      ok = took > 0 &&
           IsAck(reply, RoundTrip(fd, RequestFrame(1, kCommandRemoveEvent), reply, sizeof reply));
      double ref = ok ? ReferenceScripts(code) : -1;
      if (ref < 0) {
        ok = false;
        break;
      }
      latency.push_back(took);
      scripts.push_back(ref);
      floors.push_back(kGraceSeconds + ref);
      excess.push_back(took - (kGraceSeconds + ref));
      Note(
          "card: repeat %d card %d: %.3f ms (%.3f before the check, %.3f last poll), scripts "
          "alone %.3f ms",
          rep + 1, i + 1, took * 1000, (took - last_poll) * 1000, last_poll * 1000, ref * 1000);
      SleepMs(20);
    }
    if (fd >= 0) close(fd);
    sandbox::StopDaemon(&daemon);
    sandbox::ClosePty(&pty);
    if (!ok) {
      Note("card: repeat %d failed", rep + 1);
    } else {
      Note(
          "card: after repeat %d: latency %.3f ms, floor %.3f ms, over floor %.3f ms (medians), "
          "worst %.3f ms",
          rep + 1, Median(latency) * 1000, Median(floors) * 1000, Median(excess) * 1000,
          Max(excess) * 1000);
    }
  }
  if (!ok || excess.empty())
    return {{"4. card to pending event", "-", "-", "run failed", "", "FAIL"}};
  size_t worst = 0;
  for (size_t i = 1; i < excess.size(); ++i) {
    if (excess[i] > excess[worst]) worst = i;
  }
  double median_excess_ms = Median(excess) * 1000, worst_excess_ms = excess[worst] * 1000;
  return {
      {"4. card to pending event, median", Fixed(Median(latency) * 1000, 2) + " ms",
       Fixed(Median(floors) * 1000, 2) + " ms", "over floor " + Fixed(median_excess_ms, 2) + " ms",
       "<= +2 ms", Verdict(median_excess_ms <= 2)},
      // Shown, not judged: on a shared machine one card in many can wait for a CPU that another
      // process holds, and the daemon's 200 ms window is far more exposed to that than the
      // reference's few milliseconds.
      {"   worst of " + std::to_string(excess.size()) + " cards",
       Fixed(latency[worst] * 1000, 2) + " ms", Fixed(floors[worst] * 1000, 2) + " ms",
       "over floor " + Fixed(worst_excess_ms, 2) + " ms", "", ""},
      {"   three scripts alone, median", "", Fixed(Median(scripts) * 1000, 2) + " ms", "", "", ""},
  };
}

}  // namespace bench
