/*
 * Implements the helpers declared in e2e_fixture.h for the rfidd end-to-end tests. It writes
 * fixture shell scripts, reads /proc for threads, processes and the daemon's TCP sockets, and
 * checks reply frames for their layout, their time fields and their check bytes. DaemonTest::SetUp
 * writes the scripts and answer files before StartWithReader launches the daemon on a
 * pseudo-terminal, since the daemon runs those scripts. Tests then feed serial bytes through
 * WriteSerial and poll the server with AwaitEvent. TearDown either reaps a daemon that ended on
 * its own or stops it, closes the pty and then scans the daemon's stderr for sanitizer reports.
 */
#include "e2e_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "request_frames.h"
#include "thread_state.h"

using namespace sandbox;

namespace e2e {
namespace {

// Each script records its call before it answers, so a test that sees the record knows the
// daemon is inside that call. Descriptor listings are written before the call record.
constexpr char kControlScript[] =
    "cat /mnt/control.answer 2>/dev/null\n"
    "echo \"$*\" >> /mnt/control.calls\n";
// Logs the argument count and the first argument, then blocks while the hold file exists so a test
// can keep the daemon inside this call. It then prints the card's answer file, or "Error" when
// there is none.
constexpr char kCheckCardScript[] =
    "echo \"$#:$1\" >> /mnt/checkcard.calls\n"
    "while [ -f /mnt/checkcard.hold ]; do sleep 0.02; done\n"
    "if [ -f \"/mnt/cards/$1\" ]; then cat \"/mnt/cards/$1\"; else echo Error; fi\n";
// $$ is the script's own shell, so /proc/$$/fd lists the descriptors it inherited from the daemon.
constexpr char kShortScript[] =
    "ls -l /proc/$$/fd > /mnt/short.fds 2>&1\n"
    "echo \"$#:$1\" >> /mnt/short.calls\n";
constexpr char kRelayScript[] =
    "ls -l /proc/$$/fd > /mnt/relay.fds 2>&1\n"
    "echo relay >> /mnt/relay.calls\n";

}  // namespace

int LineCount(const std::string& path) {
  // Counts newline characters, so a last line without a trailing newline is not counted.
  return CountOf(ReadFile(path), "\n");
}

bool WaitForLines(const std::string& path, int lines, int timeout_ms) {
  // Uses "at least" so that calls arriving after the expected ones do not make the wait fail.
  return WaitUntil([&] { return LineCount(path) >= lines; }, timeout_ms);
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  // readdir returns entries in no fixed order; the sort below makes the result repeatable.
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

testing::AssertionResult HasLinesInOrder(const std::string& text,
                                         const std::vector<std::string>& lines) {
  std::vector<std::string> have = SplitLines(text);
  // One cursor serves all wanted lines, so each match must come after the previous one. The ++at
  // after a match stops one text line from satisfying two equal wanted lines: wanting {"a","a"} in
  // "a\nb\n" fails.
  size_t at = 0;
  for (const std::string& want : lines) {
    while (at < have.size() && have[at] != want) ++at;
    if (at == have.size()) {
      return testing::AssertionFailure() << "missing or out of order: \"" << want << "\" in:\n"
                                         << text;
    }
    ++at;
  }
  return testing::AssertionSuccess();
}

std::string TableText(const std::map<int, std::string>& slots) {
  std::string text;
  if (slots.empty()) return text;
  // std::map is ordered, so rbegin is the highest slot; absent slots become empty lines, e.g.
  // {0:"x",2:"y"} gives "x\n\ny\n".
  int last = slots.rbegin()->first;
  for (int slot = 0; slot <= last; ++slot) {
    auto it = slots.find(slot);
    if (it != slots.end()) text += it->second;
    text += "\n";
  }
  return text;
}

testing::AssertionResult CheckBytesValid(const Bytes& f) {
  if (f.size() < 4) return testing::AssertionFailure() << "frame too short: " << HexDump(f);
  // Worked on kAck (7E 04 00 04 FB FF): the XOR is FF^00^04 = FB, and the sum 00+04+FB = FF. The
  // sum runs one byte further than the XOR and so includes the XOR byte.
  uint8_t x = 0xFF;
  for (size_t i = 2; i + 2 < f.size(); ++i) x ^= f[i];
  uint8_t sum = 0;
  for (size_t i = 2; i + 1 < f.size(); ++i) sum = static_cast<uint8_t>(sum + f[i]);
  if (f[f.size() - 2] != x || f[f.size() - 1] != sum) {
    return testing::AssertionFailure() << "bad check bytes in " << HexDump(f);
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult TimeFieldsNearNow(const Bytes& f) {
  if (f.size() < kYearAt + 1)
    return testing::AssertionFailure() << "frame too short: " << HexDump(f);
  // Checked before mktime, which would silently normalise out-of-range fields, for example rolling
  // day 32 into the next month. A seconds value of 60 is allowed for a leap second.
  if (f[kSecondAt] > 60 || f[kMinuteAt] > 59 || f[kHourAt] > 23 || f[kWeekdayAt] < 1 ||
      f[kWeekdayAt] > 7 || f[kDayAt] < 1 || f[kDayAt] > 31 || f[kMonthAt] < 1 || f[kMonthAt] > 12) {
    return testing::AssertionFailure() << "time fields out of range: " << HexDump(f);
  }
  struct tm t = {};
  t.tm_sec = f[kSecondAt];
  t.tm_min = f[kMinuteAt];
  t.tm_hour = f[kHourAt];
  t.tm_mday = f[kDayAt];
  t.tm_mon = f[kMonthAt] - 1;
  t.tm_year = f[kYearAt] + kYearBase - 1900;
  t.tm_isdst = -1;
  time_t when = mktime(&t);
  // mktime fills tm_wday with 0 for Sunday, so the frame's weekday is expected as 1 to 7 with
  // Sunday as 1.
  if (t.tm_wday + 1 != f[kWeekdayAt]) {
    return testing::AssertionFailure()
           << "day of week " << int(f[kWeekdayAt]) << " does not match the date " << HexDump(f);
  }
  long off = static_cast<long>(time(nullptr) - when);
  if (off < -5 || off > 5) {
    return testing::AssertionFailure() << "time " << off << " s away from now: " << HexDump(f);
  }
  return testing::AssertionSuccess();
}

void ExpectClockFrame(const Bytes& f, uint8_t address) {
  ASSERT_EQ(f.size(), 19u) << HexDump(f);
  // Compares only the fixed bytes 0-4 and 12-16; bytes 5-11 are the time, and 17-18 are the check
  // bytes tested below.
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 5), (Bytes{0x7E, 0x11, 0x00, 0x03, address}))
      << HexDump(f);
  EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 17), (Bytes{0x66, 0x01, 0x01, 0x00, 0x22}))
      << HexDump(f);
  EXPECT_TRUE(TimeFieldsNearNow(f));
  EXPECT_TRUE(CheckBytesValid(f));
}

void ExpectEventFrame(const Bytes& f, const EventFields& w, uint8_t address) {
  // ASSERT returns at once on a wrong size, so the reads of f[29] and f[30] below stay in range.
  ASSERT_EQ(f.size(), 31u) << HexDump(f);
  // Time (5-11) and check bytes (29-30) are taken as they came and checked below.
  // clang-format off
  const Bytes want = {
      0x7E, 0x1D, 0x00, w.code, address,
      f[5], f[6], f[7], f[8], f[9], f[10], f[11],
      address, w.user_high, w.user_low, 0x00, 0x00, 0x00, 0x00,
      w.site_high, w.site_low, address, 0x80, w.card_high, w.card_low,
      0x00, 0x00, 0x00, 0x00, f[29], f[30]};
  // clang-format on
  EXPECT_EQ(HexDump(f), HexDump(want));
  EXPECT_TRUE(TimeFieldsNearNow(f));
  EXPECT_TRUE(CheckBytesValid(f));
}

int ThreadCount(pid_t pid) {
  std::vector<pid_t> threads = ThreadsOf(pid);
  // A process that is gone has no task entries, hence -1 for an empty list.
  return threads.empty() ? -1 : static_cast<int>(threads.size());
}

namespace {

struct ProcessInfo {
  pid_t pid;
  pid_t ppid;
  bool live;
  std::string args;  // command line, arguments joined by blanks
};

std::vector<ProcessInfo> Processes() {
  std::vector<ProcessInfo> all;
  for (const std::string& name : DirEntries("/proc")) {
    // Only all-digit entries in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile("/proc/" + name + "/stat");
    // The command name in parentheses may itself contain blanks or ')', so the last ')' is
    // searched for. The state and parent pid follow the ") " that the +2 skips.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(close_paren + 2));
    char state = 0;
    long ppid = 0;
    fields >> state >> ppid;
    std::string args = ReadFile("/proc/" + name + "/cmdline");
    // cmdline is NUL-separated with a NUL after the last argument; that final NUL becomes the
    // trailing blank dropped below.
    std::replace(args.begin(), args.end(), '\0', ' ');
    if (!args.empty() && args.back() == ' ') args.pop_back();
    all.push_back(
        {static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(ppid), state != 'Z', args});
  }
  return all;
}

}  // namespace

int LiveDescendantCount(pid_t pid) {
  std::vector<ProcessInfo> all = Processes();
  std::set<pid_t> family = {pid};
  // Parents come before their children often but not always: repeat until nothing is added.
  for (size_t before = 0; before != family.size();) {
    before = family.size();
    for (const ProcessInfo& p : all) {
      if (family.count(p.ppid) != 0) family.insert(p.pid);
    }
  }
  int live = 0;
  // Zombies are not counted, but their descendants still join the family because membership
  // ignores liveness.
  for (const ProcessInfo& p : all) live += p.pid != pid && family.count(p.pid) != 0 && p.live;
  return live;
}

int LiveProcessesRunning(const std::string& args) {
  int n = 0;
  for (const ProcessInfo& p : Processes()) n += p.live && p.args == args;
  return n;
}

void CloseWithReset(int fd) {
  // Linger on with a zero timeout makes close send RST and drop unsent data instead of ending with
  // FIN.
  struct linger l = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

uint16_t LocalPort(int fd) {
  struct sockaddr_in self = {};
  socklen_t len = sizeof self;
  // Returns 0 on failure, which FindDaemonEnd treats as no connection.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) return 0;
  return ntohs(self.sin_port);
}

namespace {

// The daemon's end of the connection from client_port in /proc/net/tcp; false when it is not
// there.
bool FindDaemonEnd(uint16_t client_port, int* state, long* receive_queue) {
  if (client_port == 0) return false;
  char remote_port[8];
  // /proc/net/tcp prints ports as four uppercase hex digits, e.g. port 40000 as ":9C40".
  snprintf(remote_port, sizeof remote_port, ":%04X", client_port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues;
    // The columns are slot, local address, remote address, state, and tx_queue:rx_queue, all in
    // hex. Only the IPv4 table is read.
    fields >> slot >> local >> remote >> st >> queues;
    if (local.size() > 5 && local.substr(local.size() - 5) == ":0760" && remote.size() > 5 &&
        remote.substr(remote.size() - 5) == remote_port && queues.find(':') != std::string::npos) {
      *state = static_cast<int>(std::stol(st, nullptr, 16));
      *receive_queue = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
      return true;
    }
  }
  return false;
}

}  // namespace

long DaemonReceiveQueue(int fd) {
  int state;
  long queue;
  return FindDaemonEnd(LocalPort(fd), &state, &queue) ? queue : -1;
}

int DaemonConnectionState(uint16_t client_port) {
  int state;
  long queue;
  return FindDaemonEnd(client_port, &state, &queue) ? state : -1;
}

void DaemonTest::SetUp() {
  FreshDeviceTree();
  mkdir(kCardsDir, 0755);
  // The "ENABLE\n" answer switches the reader on, and the empty cards directory makes CheckCard.sh
  // answer "Error".
  WriteFile(kControlAnswer, "ENABLE\n");
  WriteScript("RFIDControl.sh", kControlScript);
  WriteScript("CheckCard.sh", kCheckCardScript);
  WriteScript("rfid_short.sh", kShortScript);
  WriteScript("relay.sh", kRelayScript);
}

void DaemonTest::TearDown() {
  if (daemon_.pid > 0) {
    int status = 0;
    // WNOHANG reaps without blocking. When the daemon has already exited, its pid is cleared so
    // that StopDaemon is not used on a reaped process, and the reason it ended is reported.
    if (waitpid(daemon_.pid, &status, WNOHANG) == daemon_.pid) {
      daemon_.pid = -1;
      ADD_FAILURE() << "rfidd ended during the test: "
                    << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "status " + std::to_string(WEXITSTATUS(status)))
                    << "\nstdout:\n"
                    << Out() << "\nstderr:\n"
                    << Err();
    } else {
      StopDaemon(&daemon_);
    }
  }
  ClosePty(&pty_);
  ExpectNoSanitizerReport();
}

void DaemonTest::StartWithReader() {
  ASSERT_TRUE(OpenPty(&pty_));
  ASSERT_TRUE(StartDaemon(&daemon_, {pty_.slave_path}));
  ASSERT_TRUE(WaitForOut("Waiting for incoming connections...", 10000, 2)) << Out() << Err();
}

void DaemonTest::Stop() {
  StopDaemon(&daemon_);
  ExpectNoSanitizerReport();
}

void DaemonTest::ExpectNoSanitizerReport() {
  std::string err = Err();
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "WARNING: ThreadSanitizer"}) {
    EXPECT_EQ(err.find(marker), std::string::npos) << "rfidd stderr:\n" << err;
  }
}

void DaemonTest::WriteCard(const std::string& text) {
  WriteSerial(CardFrame(text));
}

void DaemonTest::WriteSerial(const Bytes& bytes) {
  // Fails and returns early when no pty was opened, i.e. when StartWithReader did not run first.
  ASSERT_GE(pty_.master, 0);
  ASSERT_TRUE(WriteAll(pty_.master, bytes));
}

void DaemonTest::SetControlAnswer(const std::string& answer) {
  ASSERT_TRUE(WriteFile(kControlAnswer, answer));
}

void DaemonTest::SetCheckAnswer(const std::string& card_code, const std::string& answer) {
  ASSERT_TRUE(WriteFile(std::string(kCardsDir) + "/" + card_code, answer));
}

Bytes DaemonTest::AwaitEvent(int fd, uint8_t address, int timeout_ms) {
  // Each ack means no event is queued yet. The deadline is checked only after a request, so even a
  // zero time-out sends one. A time-out returns an empty frame, and any reply other than an ack is
  // returned as it came.
  int64_t end = NowMs() + timeout_ms;
  for (;;) {
    Bytes reply = SendAndReadReply(fd, RequestFrame(address, kCommandReportEvent));
    if (reply != kAck || NowMs() > end) return reply == kAck ? Bytes{} : reply;
    SleepMs(30);
  }
}

}  // namespace e2e

int main(int argc, char** argv) {
  // The sandbox is entered before gtest parses its flags.
  sandbox::Enter(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
