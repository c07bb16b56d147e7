// A save of the full table (10000 slots, 110000 bytes) against a bare write of the same bytes.
//
// The daemon saves on a 0x25 that finds no event pending after a change, so each round stores one
// card (untimed) and then times the 0x25 round trip. That round trip also carries the network and
// the request's logging, which the reference has not, so the figure compared is the 0x25 round
// trip less a plain 0x20 round trip timed in the same round.
// The reference, in this process and in the same directory: write the bytes to a temporary file,
// fsync it, rename it over a target, fsync the directory.
// Both run on the sandbox's tmpfs (where fsync costs next to nothing) and on a disk-backed
// directory bind-mounted over the daemon's configuration directory.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "benchmarks.h"
#include "request_frames.h"

namespace bench {
namespace {

constexpr int kSlots = 10000;
constexpr size_t kTableBytes = 110000;
constexpr int kRoundsPerRepeat = 15;
constexpr double kFillLimitSeconds = 120;
// Where the disk-backed directory is made; /var/tmp is not a tmpfs on usual systems.
constexpr char kDiskParent[] = "/var/tmp";

const std::string kConf = sandbox::kConfDir;
const std::string kRefTemp = kConf + "/.bench_reference.new";
const std::string kRefTarget = kConf + "/.bench_reference";

// Seconds for the reference save of data; negative on failure.
double ReferenceSave(const std::string& data) {
  double start = NowSeconds();
  int fd = open(kRefTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(kRefTemp.c_str(), kRefTarget.c_str()) == 0;
  int dir = open(kConf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dir >= 0 && fsync(dir) == 0;
  if (dir >= 0) close(dir);
  double took = NowSeconds() - start;
  return ok ? took : -1;
}

// Seconds for one round trip of request; negative when the reply is not the acknowledgement.
double TimedAck(int fd, const sandbox::Bytes& request) {
  uint8_t reply[64];
  double start = NowSeconds();
  int n = RoundTrip(fd, request, reply, sizeof reply);
  double took = NowSeconds() - start;
  return IsAck(reply, n) ? took : -1;
}

sandbox::Bytes StoreCard(int user, int site, int card) {
  return SetCardRequest(1, static_cast<uint16_t>(user), static_cast<uint16_t>(site),
                        static_cast<uint16_t>(card));
}

struct Figures {
  std::vector<double> save_rtt, plain_rtt, net, reference, ratio;
};

// One daemon: fills the table, then times kRoundsPerRepeat saves against the reference.
bool MeasureSaves(Figures* f) {
  sandbox::Daemon daemon;
  if (!StartReadyDaemon(&daemon, {})) {
    sandbox::StopDaemon(&daemon);
    return false;
  }
  int fd = ConnectTo(kDaemonPort);
  bool ok = fd >= 0;
  double end = NowSeconds() + kFillLimitSeconds;
  for (int user = 0; ok && user < kSlots; ++user) {
    ok = TimedAck(fd, StoreCard(user, user % 65536, (user * 7 + 1) % 65536)) >= 0 &&
         NowSeconds() < end;
  }
  // The first save writes the full table; its bytes are what the reference writes.
  ok = ok && TimedAck(fd, RequestFrame(1, kCommandReportEvent)) >= 0;
  std::string data = sandbox::ReadFile(sandbox::kTablePath);
  if (ok && data.size() != kTableBytes) {
    Note("save: the table file holds %zu bytes, not %zu", data.size(), kTableBytes);
    ok = false;
  }
  ok = ok && ReferenceSave(data) >= 0;  // warm-up
  const sandbox::Bytes poll = RequestFrame(1, kCommandReportEvent),
                       plain = RequestFrame(1, kCommandPing);
  for (int round = 0; ok && round < kRoundsPerRepeat; ++round) {
    // Slot 0 alternates between two ten-digit codes: the file keeps its size.
    ok = TimedAck(fd, StoreCard(0, 100 + round % 2, 1)) >= 0;
    double save = -1, base = -1, ref = -1;
    if (round % 2 == 0) {
      save = TimedAck(fd, poll);
      base = TimedAck(fd, plain);
      ref = ReferenceSave(data);
    } else {
      ref = ReferenceSave(data);
      base = TimedAck(fd, plain);
      save = TimedAck(fd, poll);
    }
    if (!ok || save < 0 || base < 0 || ref < 0) {
      ok = false;
      break;
    }
    f->save_rtt.push_back(save);
    f->plain_rtt.push_back(base);
    f->net.push_back(save - base);
    f->reference.push_back(ref);
    f->ratio.push_back((save - base) / ref);
  }
  if (fd >= 0) close(fd);
  // Every round must really have saved, and the result must be whole.
  int saves = sandbox::CountOf(sandbox::Out(), "rfid WriteRfidAuthFile\n");
  if (ok && saves != kRoundsPerRepeat + 1) {
    Note("save: %d saves logged, %d expected", saves, kRoundsPerRepeat + 1);
    ok = false;
  }
  if (ok && sandbox::ReadFile(sandbox::kTablePath).size() != kTableBytes) {
    Note("save: the table file is not whole after the rounds");
    ok = false;
  }
  if (sandbox::CountOf(sandbox::Out(), "rfid WriteRfidAuthFile can't open file") > 0) {
    Note("save: a save failed");
    ok = false;
  }
  sandbox::StopDaemon(&daemon);
  return ok;
}

void RemoveTree(const std::string& dir) {
  for (const char* name :
       {"rfid_auth", ".rfid_auth.new", "_rfid_auth", ".bench_reference", ".bench_reference.new"})
    unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

std::vector<Row> SaveRows(const char* where, const Figures& f) {
  double ratio = Median(f.ratio);
  double save_ms = Median(f.net) * 1000, ref_ms = Median(f.reference) * 1000;
  std::string name = std::string("3. save 10000 slots, ") + where;
  return {
      {name, Fixed(save_ms, 3) + " ms", Fixed(ref_ms, 3) + " ms", "rfidd/ref " + Fixed(ratio, 2),
       "<= 2.00", Verdict(!f.ratio.empty() && ratio <= 2.0)},
      {"   (0x25 round trip, 0x20 round trip)", Fixed(Median(f.save_rtt) * 1000, 3) + " ms",
       Fixed(Median(f.plain_rtt) * 1000, 3) + " ms", "", "", ""},
  };
}

}  // namespace

std::vector<Row> SaveBenchmark(int repeat) {
  // Client, daemon and reference on one CPU: a round trip then costs the same few microseconds
  // every time, instead of jumping with the wake-up of another CPU, and subtracts cleanly.
  RunOnCpu(1);
  Figures tmpfs, disk;
  bool ok = true;
  for (int rep = 0; rep < repeat && ok; ++rep) {
    ResetDeviceTree();
    ok = MeasureSaves(&tmpfs);
    if (!ok) break;

    ResetDeviceTree();
    std::string dir = std::string(kDiskParent) + "/rfidd-bench.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr ||
        mount(dir.c_str(), sandbox::kConfDir, nullptr, MS_BIND, nullptr) != 0) {
      Note("save: cannot bind a directory of %s over %s: %s", kDiskParent, sandbox::kConfDir,
           strerror(errno));
      ok = false;
    } else {
      ok = MeasureSaves(&disk);
    }
    ResetDeviceTree();
    RemoveTree(dir);
    Note("save: repeat %d: tmpfs %.3f vs %.3f ms, disk %.3f vs %.3f ms (medians so far)", rep + 1,
         Median(tmpfs.net) * 1000, Median(tmpfs.reference) * 1000, Median(disk.net) * 1000,
         Median(disk.reference) * 1000);
  }
  RunOnCpu(-1);
  if (!ok) {
    Note("save: run failed");
    tmpfs.ratio.clear();
    disk.ratio.clear();
  }
  std::vector<Row> rows = SaveRows("tmpfs", tmpfs);
  for (Row& r : SaveRows("disk", disk)) rows.push_back(r);
  return rows;
}

}  // namespace bench
