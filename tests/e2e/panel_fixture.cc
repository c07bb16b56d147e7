/*
 * Gives the end-to-end tests their tools for driving the panel binary. It writes flat-coloured
 * JPEGs so a screenshot can be read back as a banner and a row of digit slots, and starts the
 * panel in a child with a headless display, a manual clock and a control FIFO, sending its output
 * to files. Tests then drive it through that FIFO with keys, ticks, snaps and close. FakeService
 * plays the call-control service on a Unix socket and stays in step by counting the receive lines
 * the panel prints. EnterPanelSandbox must run before any test, because it opens the binary and
 * covers /tmp.
 */
#include "panel_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace panel_e2e {

using sandbox::CountOf;
using sandbox::FileExists;
using sandbox::ReadFile;
using sandbox::WriteFile;

// Descriptor of the panel binary, opened before /tmp is covered so the binary can still be run
// from it if the build lives there; -1 until EnterPanelSandbox.
int panel_binary = -1;

namespace {

// Before each receive the receiver prints the first line, after it the second: it waits in a
// receive exactly when the first has been printed once more than the second.
constexpr char kBeforeReceive[] = "kel debug IPC recv\n";
// A prefix only, since the received size follows it on the same line.
constexpr char kAfterReceive[] = "kel debug IPC recv size:";
// Only the tail of the line, so it matches whatever error number comes before it, such as
// "Error[0] ".
constexpr char kLostLink[] = "when recieving Data.restart IPC\n";

// Keyed pictures have their top-left 16x16 corner in kKey, which the tests sample to see the
// background show through. A failed ASSERT here returns only from this function.
void WritePicture(const std::string& name, int w, int h, Rgb8 body, bool keyed) {
  ASSERT_TRUE(WriteJpeg(std::string(kWorkDir) + "/res/" + name, w, h,
                        [&](int x, int y) { return keyed && x < 16 && y < 16 ? kKey : body; }));
}

// Indexed by Banner, in the same order as BannerName's names; file b is painted BannerColour(b).
const char* const kBannerFiles[kBannerCount] = {
    "status_idle",  "status_idle_floor1", "status_idle_floor2", "status_idle_dash",
    "status_ready", "status_ring",        "status_incall",      "status_noanswer"};

// Waits for the predicate on the panel's output; false after timeout_ms.
bool WaitForOutput(const std::function<bool(const std::string&)>& done, int timeout_ms) {
  // Rereads the whole output file every 2 ms.
  return WaitUntil([&] { return done(PanelOut()); }, timeout_ms, std::chrono::milliseconds(2));
}

// True while the receiver waits in a receive. For example, three "recv" lines and two "recv size:"
// lines mean it is in its third receive.
bool InReceive(const std::string& out) {
  return CountOf(out, kBeforeReceive) > CountOf(out, kAfterReceive);
}

}  // namespace

// Only red varies with the digit: 0 gives 16 and 9 gives 232, in steps of 24.
Rgb8 DigitColour(int digit) {
  return {16 + 24 * digit, 200, 64};
}

// Only blue varies: idle (0) gives 16 and no answer (7) gives 212. The fixed red and green keep
// banners apart from the digits' green of 200.
Rgb8 BannerColour(Banner banner) {
  return {96, 64, 16 + 28 * static_cast<int>(banner)};
}

// Any value outside the table, including the -1 from BannerOf, reads as "none".
const char* BannerName(int banner) {
  static const char* const kNames[kBannerCount] = {"idle",  "floor1", "floor2",  "dash",
                                                   "ready", "ring",   "in call", "no answer"};
  return banner >= 0 && banner < kBannerCount ? kNames[banner] : "none";
}

// Each channel is compared on its own, so one channel outside the tolerance is enough to fail.
bool Near(Rgb8 a, Rgb8 b, int tolerance) {
  return abs(a.r - b.r) <= tolerance && abs(a.g - b.g) <= tolerance && abs(a.b - b.b) <= tolerance;
}

std::string Show(Rgb8 c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// Rewrites every picture, so a test that broke one restores the full set by calling this again;
// mkdir simply fails when res already exists.
void WriteFixturePictures() {
  mkdir((std::string(kWorkDir) + "/res").c_str(), 0755);
  WritePicture("logo.jpg", 64, 32, kOther, false);
  WritePicture("main.jpg", 480, 272, kBackground, false);
  const int digit_w = PanelLayout[LAYOUT_DIGIT_WIDTH];
  const int digit_h = PanelLayout[LAYOUT_DIGIT_HEIGHT];
  for (int d = 0; d <= 9; ++d) {
    WritePicture(std::to_string(d) + ".jpg", digit_w, digit_h, DigitColour(d), true);
  }
  WritePicture("_.jpg", digit_w, digit_h, kCursor, true);
  for (int b = 0; b < kBannerCount; ++b) {
    WritePicture(std::string(kBannerFiles[b]) + ".jpg", 480, digit_h,
                 BannerColour(static_cast<Banner>(b)), true);
  }
  WritePicture("number.jpg", kLabelSize, kLabelSize, kNumberLabel, true);
  WritePicture("floor.jpg", kLabelSize, kLabelSize, kFloorLabel, true);
  WritePicture("dash.jpg", kLabelSize, kLabelSize, kDashLabel, true);
}

// -1 when the screenshot is not full size or the colour matches no banner. The sample point sits
// 30 pixels below kBannerY, past the 16-pixel keyed corner.
int BannerOf(const Png& png) {
  if (png.width != 480 || png.height != 272) return -1;
  // Right of and below the keyed corner, inside the banner's box.
  Rgb8 c = png.At(240, kBannerY + 30);
  for (int b = 0; b < kBannerCount; ++b) {
    if (Near(c, BannerColour(static_cast<Banner>(b)))) return b;
  }
  return -1;
}

// One character per slot: '.' for background, '_' for the cursor, a digit, or '?' for anything
// else. Digits are tested last and win any tie. For example, a cursor in slot 1 with empty slots
// elsewhere reads "._.....".
std::string SlotsOf(const Png& png) {
  if (png.width != 480 || png.height != 272) return "no screen";
  std::string slots;
  for (int slot = 0; slot < kDigitSlots; ++slot) {
    // Below and right of the keyed corner of the slot's digit box.
    Rgb8 c = png.At(SlotX(slot) + 28, PanelLayout[LAYOUT_DIGIT_Y] + 40);
    char shown = '?';
    if (Near(c, kBackground)) shown = '.';
    if (Near(c, kCursor)) shown = '_';
    for (int d = 0; d <= 9; ++d) {
      if (Near(c, DigitColour(d))) shown = static_cast<char>('0' + d);
    }
    slots += shown;
  }
  return slots;
}

// The order matters: SIGPIPE is ignored, the binary is opened, and before_tmp runs while the real
// /tmp is still visible. Only then is tmpfs mounted over it.
void EnterPanelSandbox(int argc, char** argv, const std::function<void()>& before_tmp) {
  sandbox::Enter(argc, argv);
  // A panel that dies while the test writes to its control FIFO must fail the test, not end it.
  // The panel itself gets the default back (StartPanel): its own SIGPIPE is what some tests look
  // for.
  signal(SIGPIPE, SIG_IGN);
  panel_binary = open(KV610UI_PATH, O_RDONLY | O_CLOEXEC);
  if (panel_binary < 0) {
    perror(KV610UI_PATH);
    exit(2);
  }
  if (before_tmp) before_tmp();
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=16m,mode=1777") != 0) {
    perror("mount tmpfs on /tmp");
    exit(2);
  }
}

// Empties the output files and removes the old snapshot so no earlier run's data is read. In the
// child, the fixed variables are set first and the entries of env are applied after them, so an
// entry such as KVGUI_DISPLAY=teletype replaces the headless default. Exit code 127 means chdir or
// exec failed.
bool StartPanel(Panel* p, const std::vector<std::string>& env) {
  WriteFile(kOut, "");
  WriteFile(kErr, "");
  unlink(kSnap);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (chdir(kWorkDir) != 0) _exit(127);
    setenv("KVGUI_DISPLAY", "headless", 1);
    setenv("KVGUI_INPUT", "none", 1);
    setenv("KVGUI_CLOCK", "manual", 1);
    setenv("KVGUI_CONTROL", kControl, 1);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    int out = open(kOut, O_WRONLY | O_APPEND | O_CLOEXEC);
    int err = open(kErr, O_WRONLY | O_APPEND | O_CLOEXEC);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(out, 1);
    dup2(err, 2);
    dup2(null, 0);
    // Nothing of the test's, such as the service's sockets, reaches the panel.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    signal(SIGPIPE, SIG_DFL);
    sandbox::ExecProgramFd(panel_binary, {"kv610ui"});
    _exit(127);
  }
  p->pid = pid;
  return true;
}

// On timeout the panel is killed and reaped, and -1 is returned instead of its status. The pid is
// cleared so TearDown does not kill it again.
int WaitExit(Panel* p, int timeout_ms) {
  int status = 0;
  bool ended = WaitUntil([&] { return waitpid(p->pid, &status, WNOHANG) == p->pid; }, timeout_ms,
                         std::chrono::milliseconds(2));
  if (!ended) {
    kill(p->pid, SIGKILL);
    waitpid(p->pid, &status, 0);
  }
  p->pid = -1;
  return ended ? status : -1;
}

// WaitExit allows up to 5000 ms, but the exit must happen within 1000 ms to pass.
void ExpectPromptExit(Panel* p) {
  int64_t start = NowMs();
  int status = WaitExit(p, 5000);
  int64_t took = NowMs() - start;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, 1000) << "shutdown waited for the link\n" << PanelOut();
}

// A non-blocking write-only open of a FIFO fails until the panel has opened the reading end, so
// the retry loop also waits for the panel to start. The open and the writes share one deadline; a
// partial write returns false.
bool Control(const std::string& lines, int timeout_ms) {
  int64_t end = NowMs() + timeout_ms;
  int fd = -1;
  if (!WaitUntil([&] { return (fd = open(kControl, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                 timeout_ms, std::chrono::milliseconds(2))) {
    return false;
  }
  // A long script may fill the FIFO; the panel empties it as it goes.
  size_t done = 0;
  while (done < lines.size()) {
    ssize_t n = write(fd, lines.data() + done, lines.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || NowMs() > end) break;
    SleepMs(1);
  }
  close(fd);
  return done == lines.size();
}

// The old file is removed first, so its appearing again means a new snapshot.
bool Snap(Png* png) {
  unlink(kSnap);
  if (!Control(std::string("snap ") + kSnap + "\n")) return false;
  if (!WaitUntil([] { return FileExists(kSnap); }, 5000, std::chrono::milliseconds(2))) {
    return false;
  }
  std::string error;
  return ReadPng(kSnap, png, &error);
}

int ClosePanel(Panel* p) {
  Control("close\n");
  return WaitExit(p, 5000);
}

// For example, "12" becomes "key 1\nkey 2\n".
std::string Keys(const std::string& keys) {
  std::string lines;
  for (char c : keys) lines += std::string("key ") + c + "\n";
  return lines;
}

// Each tick moves the manual clock by 500 ms, so Ticks(3) advances it by 1500 ms.
std::string Ticks(int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "advance 500\n";
  return lines;
}

std::string PanelOut() {
  return ReadFile(kOut);
}

std::string PanelErr() {
  return ReadFile(kErr);
}

// Succeeds once the text has appeared at least times times in the whole output, not just in output
// since the call.
bool WaitForOut(const std::string& text, int timeout_ms, int times) {
  return WaitForOutput([&](const std::string& out) { return CountOf(out, text) >= times; },
                       timeout_ms);
}

// Each line of expected, with its newline, must begin a line of text after the previous match;
// other lines may come between them.
bool HasLinesInOrder(const std::string& text, const std::string& expected) {
  size_t at = 0;
  for (size_t start = 0; start < expected.size();) {
    size_t end = expected.find('\n', start);
    std::string line = expected.substr(start, end - start + 1);
    size_t found = text.find(line, at);
    while (found != std::string::npos && found != 0 && text[found - 1] != '\n') {
      found = text.find(line, found + 1);
    }
    if (found == std::string::npos) return false;
    at = found + line.size();
    start = end + 1;
  }
  return true;
}

// A 40-byte record in host byte order: cmd at byte 0, the number at byte 4 (cut to 32 bytes and
// zero-padded), and status at byte 36.
Bytes Record(int32_t cmd, const std::string& number, int32_t status) {
  Bytes r(40, 0);
  memcpy(r.data(), &cmd, 4);
  memcpy(r.data() + 4, number.data(), number.size() < 32 ? number.size() : 32);
  memcpy(r.data() + 36, &status, 4);
  return r;
}

// Stop closes any earlier socket, and the unlink removes a leftover socket file that would make
// bind fail.
bool FakeService::Listen(int backlog) {
  Stop();
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, kServicePath);
  unlink(kServicePath);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, backlog) != 0) {
    Stop();
    return false;
  }
  return true;
}

// Also waits until the panel sits in a receive, so Deliver's count of receive lines starts from a
// settled point.
bool FakeService::Accept(int timeout_ms) {
  return AcceptAny(timeout_ms) && WaitForOutput(InReceive, timeout_ms);
}

// Closes any previous connection first, so at most one connection is open.
bool FakeService::AcceptAny(int timeout_ms) {
  if (connection_ >= 0) close(connection_);
  connection_ = -1;
  struct pollfd p = {listener_, POLLIN, 0};
  if (listener_ < 0 || poll(&p, 1, timeout_ms) != 1) return false;
  connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  return connection_ >= 0;
}

// Counts the receive lines before writing. passes more of them mean the panel has handled the
// bytes and is back waiting.
bool FakeService::Deliver(const Bytes& bytes, int passes) {
  int before = CountOf(PanelOut(), kBeforeReceive);
  if (connection_ < 0 || !sandbox::WriteAll(connection_, bytes)) return false;
  return WaitForOut(kBeforeReceive, 5000, before + passes);
}

// Collects exactly 40 bytes across partial reads against one deadline; false on end of file, error
// or timeout.
bool FakeService::Read(Bytes* record, int timeout_ms) {
  record->assign(40, 0);
  size_t have = 0;
  int64_t end = NowMs() + timeout_ms;
  while (have < record->size()) {
    int64_t left = end - NowMs();
    struct pollfd p = {connection_, POLLIN, 0};
    if (connection_ < 0 || left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) return false;
    ssize_t n = read(connection_, record->data() + have, record->size() - have);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

// An end of file also counts as readable, so a closed connection gives false.
bool FakeService::Quiet(int ms) {
  struct pollfd p = {connection_, POLLIN, 0};
  return poll(&p, 1, ms) == 0;
}

void FakeService::Drop() {
  if (connection_ < 0) return;
  int lost = CountOf(PanelOut(), kLostLink);
  close(connection_);
  connection_ = -1;
  // The panel has noticed once it says so; only then is a new connection surely its next one.
  WaitForOut(kLostLink, 5000, lost + 1);
}

void FakeService::Stop() {
  // The listener goes first: a panel that loses its connection and reconnects at once must find
  // no service at all, not one on its way out.
  if (listener_ >= 0) {
    unlink(kServicePath);
    close(listener_);
  }
  if (connection_ >= 0) close(connection_);
  connection_ = listener_ = -1;
}

// mkdir fails harmlessly on directories that are already there.
void PanelTest::SetUp() {
  mkdir("/mnt/sdcard", 0755);
  mkdir("/mnt/sdcard/mg", 0755);
  mkdir(kWorkDir, 0755);
  WriteFixturePictures();
}

// Kills a panel a failed test left running, then fails the test if the panel's stderr holds a
// sanitizer report.
void PanelTest::TearDown() {
  if (panel_.pid > 0) {
    kill(panel_.pid, SIGKILL);
    waitpid(panel_.pid, nullptr, 0);
  }
  std::string err = PanelErr();
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "WARNING: ThreadSanitizer"}) {
    EXPECT_EQ(err.find(report), std::string::npos) << err;
  }
}

void PanelTest::Configure(const std::string& text) {
  ASSERT_TRUE(WriteFile(kConfig, text));
}

// The service listens before the panel starts, so the panel's first connection attempt finds it.
void ConnectedPanelTest::StartConnected(const std::string& config) {
  Configure(config);
  ASSERT_TRUE(service_.Listen());
  ASSERT_TRUE(StartPanel(&panel_));
  ASSERT_TRUE(service_.Accept()) << PanelOut();
  // The receiver connects before the main thread reads the layout; its lines must not fall into
  // what a test reads as the receiver's answer to its first record.
  ASSERT_TRUE(WaitForOut("Max Dash:", 30000)) << PanelOut();
}

Png ConnectedPanelTest::Screen(const std::string& lines) {
  Png png;
  EXPECT_TRUE(Control(lines));
  EXPECT_TRUE(Snap(&png));
  return png;
}

// The panel closes while the service still listens, and the service stops after.
void ConnectedPanelTest::Finish() {
  EXPECT_EQ(ClosePanel(&panel_), 0) << PanelErr();
  service_.Stop();
}

}  // namespace panel_e2e
