// kv610ui end to end: the real binary on the headless display with the manual clock, driven
// through its control FIFO, in a private namespace whose /mnt and /tmp are its own (the layout
// configuration and the call-control socket live at fixed paths there).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pictures.h"
#include "sandbox.h"

using namespace sandbox;

namespace {

constexpr char kWorkDir[] = "/mnt/panel";
constexpr char kControl[] = "/mnt/panel/control";
constexpr char kSnap[] = "/mnt/panel/snap.png";
constexpr char kOut[] = "/mnt/panel.out";
constexpr char kErr[] = "/mnt/panel.err";
constexpr char kConfig[] = "/mnt/sdcard/mg/kv610.conf";

// Opened before /tmp is covered, so the binary runs wherever the build lives.
int panel_binary = -1;
// The repository's own pictures, copied in before /tmp is covered for the same reason.
constexpr char kRealPictures[] = "/mnt/real-res";

// Flat fixture colours. Keyed pictures have their top-left 16x16 (one whole JPEG block of
// every component) in kKey, so that the whole corner decodes to exactly the key.
constexpr Rgb8 kBackground = {16, 32, 64};
constexpr Rgb8 kKey = {200, 0, 200};
constexpr Rgb8 kNumberLabel = {224, 32, 32};
constexpr Rgb8 kFloorLabel = {32, 224, 32};
constexpr Rgb8 kDashLabel = {32, 32, 224};
constexpr Rgb8 kOther = {240, 240, 240};

long NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool Near(Rgb8 a, Rgb8 b, int tolerance = 12) {
  return abs(a.r - b.r) <= tolerance && abs(a.g - b.g) <= tolerance && abs(a.b - b.b) <= tolerance;
}

std::string Show(Rgb8 c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

void WritePicture(const std::string& name, int w, int h, Rgb8 body, bool keyed) {
  ASSERT_TRUE(WriteJpeg(std::string(kWorkDir) + "/res/" + name, w, h,
                        [&](int x, int y) { return keyed && x < 16 && y < 16 ? kKey : body; }));
}

void WriteFixturePictures() {
  mkdir((std::string(kWorkDir) + "/res").c_str(), 0755);
  WritePicture("logo.jpg", 64, 32, kOther, false);
  WritePicture("main.jpg", 480, 272, kBackground, false);
  for (int d = 0; d <= 9; ++d) WritePicture(std::to_string(d) + ".jpg", 40, 55, kOther, true);
  WritePicture("_.jpg", 40, 55, kOther, true);
  for (const char* banner :
       {"status_idle", "status_ring", "status_incall", "status_noanswer", "status_ready",
        "status_idle_floor1", "status_idle_floor2", "status_idle_dash"}) {
    WritePicture(std::string(banner) + ".jpg", 480, 55, kOther, true);
  }
  WritePicture("number.jpg", 48, 48, kNumberLabel, true);
  WritePicture("floor.jpg", 48, 48, kFloorLabel, true);
  WritePicture("dash.jpg", 48, 48, kDashLabel, true);
}

struct Panel {
  pid_t pid = -1;
};

bool StartPanel(Panel* p, const std::vector<std::string>& env = {}) {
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
    dup2(out, 1);
    dup2(err, 2);
    const char* argv[] = {"kv610ui", nullptr};
    fexecve(panel_binary, const_cast<char* const*>(argv), environ);
    _exit(127);
  }
  p->pid = pid;
  return true;
}

// Waits for the panel to end; its wait status, or -1 after timeout_ms (it is then killed).
int WaitExit(Panel* p, int timeout_ms) {
  long end = NowMs() + timeout_ms;
  for (;;) {
    int status = 0;
    if (waitpid(p->pid, &status, WNOHANG) == p->pid) {
      p->pid = -1;
      return status;
    }
    if (NowMs() > end) {
      kill(p->pid, SIGKILL);
      waitpid(p->pid, &status, 0);
      p->pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Writes lines to the control FIFO once the panel has it open.
bool Control(const std::string& lines, int timeout_ms = 5000) {
  long end = NowMs() + timeout_ms;
  int fd;
  while ((fd = open(kControl, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool ok = write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  close(fd);
  return ok;
}

bool Snap(Png* png) {
  unlink(kSnap);
  if (!Control(std::string("snap ") + kSnap + "\n")) return false;
  long end = NowMs() + 5000;
  while (!FileExists(kSnap)) {
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string error;
  return ReadPng(kSnap, png, &error);
}

// Closes the panel through its window and returns its wait status (-1 if it did not end).
int ClosePanel(Panel* p) {
  Control("close\n");
  return WaitExit(p, 5000);
}

// Every line of expected stands in text as a whole line, in this order, other lines between.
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

class PanelTest : public testing::Test {
 protected:
  void SetUp() override {
    mkdir("/mnt/sdcard", 0755);
    mkdir("/mnt/sdcard/mg", 0755);
    mkdir(kWorkDir, 0755);
    WriteFixturePictures();
  }
  void TearDown() override {
    if (panel_.pid > 0) {
      kill(panel_.pid, SIGKILL);
      waitpid(panel_.pid, nullptr, 0);
    }
    std::string err = Err();
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "runtime error:", "WARNING: ThreadSanitizer"}) {
      EXPECT_EQ(err.find(report), std::string::npos) << err;
    }
  }
  static std::string Out() { return ReadFile(kOut); }
  static std::string Err() { return ReadFile(kErr); }
  Panel panel_;
};

// The labels of the configured fields over the background, on the first frame (before any tick)
// and after ticks have repainted everything below the top rows.
TEST_F(PanelTest, ShowsTheBackgroundAndTheLabelsOfConfiguredFields) {
  struct Case {
    const char* config;
    bool number, floor, dash;
  } cases[] = {
      {"NUMBER=3\nFLOOR=2\nDASH=1\n", true, true, true},
      {"NUMBER=4\nFLOOR=1\nDASH=0\n", true, true, false},
      {"NUMBER=2\n", true, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    WriteFile(kConfig, c.config);
    ASSERT_TRUE(StartPanel(&panel_));
    for (const char* when : {"first frame", "after ticks"}) {
      SCOPED_TRACE(when);
      if (std::string(when) == "after ticks") {
        ASSERT_TRUE(Control("advance 1500\n"));
      }
      Png png;
      ASSERT_TRUE(Snap(&png));
      ASSERT_EQ(png.width, 480);
      ASSERT_EQ(png.height, 272);
      EXPECT_TRUE(Near(png.At(20, 200), kBackground)) << Show(png.At(20, 200));
      struct Label {
        int x;
        bool shown;
        Rgb8 colour;
      } labels[] = {
          {190, c.number, kNumberLabel}, {330, c.floor, kFloorLabel}, {430, c.dash, kDashLabel}};
      for (const Label& l : labels) {
        Rgb8 body = png.At(l.x + 30, 105 + 30);
        Rgb8 corner = png.At(l.x + 4, 105 + 4);
        EXPECT_TRUE(Near(body, l.shown ? l.colour : kBackground)) << l.x << " " << Show(body);
        // The keyed corner lets the background through.
        EXPECT_TRUE(Near(corner, kBackground)) << l.x << " " << Show(corner);
      }
    }
    EXPECT_EQ(ClosePanel(&panel_), 0) << Out() << Err();
  }
}

TEST_F(PanelTest, LogsTheLayoutCounts) {
  struct Case {
    const char* config;  // null: no file
    const char* lines;
  } cases[] = {
      {"NUMBER=3\nFLOOR=2\nDASH=1\n", "Max Number:3\nMax Floor:2\nMax Dash:1\n"},
      {nullptr, "can't open /mnt/sdcard/mg/kv610.conf\nMax Number:0\nMax Floor:0\nMax Dash:0\n"},
      {"NUMBER=7\nFLOOR=-1\n",
       "NUMBER count 7 is more than the screen shows; using 4\nMax Number:4\n"
       "FLOOR count -1 is negative; using 0\nMax Floor:0\nMax Dash:0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    unlink(kConfig);
    if (c.config != nullptr) WriteFile(kConfig, c.config);
    ASSERT_TRUE(StartPanel(&panel_));
    Png png;
    ASSERT_TRUE(Snap(&png));  // running: the counts are printed by then
    // The receiver's connection lines may come between them.
    EXPECT_TRUE(HasLinesInOrder(Out(), c.lines)) << Out();
    EXPECT_EQ(ClosePanel(&panel_), 0);
  }
}

// A picture that cannot be loaded ends the panel with -1 before the window is shown.
TEST_F(PanelTest, MissingOrBrokenPictureEndsWithMinusOne) {
  WriteFile(kConfig, "NUMBER=3\nFLOOR=2\nDASH=1\n");
  struct Case {
    const char* file;
    const char* content;  // null: removed
  } cases[] = {
      {"logo.jpg", nullptr},
      {"dash.jpg", nullptr},
      {"5.jpg", "not a picture"},
      {"main.jpg", "\xFF\xD8\xFF\xE0 truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFixturePictures();
    std::string path = std::string(kWorkDir) + "/res/" + c.file;
    if (c.content == nullptr) {
      unlink(path.c_str());
    } else {
      WriteFile(path, c.content);
    }
    ASSERT_TRUE(StartPanel(&panel_));
    int status = WaitExit(&panel_, 5000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_NE(Out().find("Max Dash:1\n"), std::string::npos) << Out();
  }
}

// An engine that cannot start ends the panel with 1 and one line naming it.
TEST_F(PanelTest, EngineThatCannotStartEndsWithOne) {
  WriteFile(kConfig, "NUMBER=3\n");
  struct Case {
    std::string env;
    const char* named;
  } cases[] = {
      {"KVGUI_DISPLAY=teletype", "teletype"},
      {"KVGUI_DISPLAY=fbdev:/mnt/no-such-fb", "fbdev"},
      {"KVGUI_INPUT=evdev:/mnt/no-such-input", "evdev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    ASSERT_TRUE(StartPanel(&panel_, {c.env}));
    int status = WaitExit(&panel_, 5000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string err = Err();
    EXPECT_EQ(CountOf(err, "\n"), 1) << err;
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    EXPECT_EQ(Out(), "");
  }
}

// A service that accepts and never answers: the receiver sits in a receive.
int ListenForPanel() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/tmp/kv610ipc");
  unlink(addr.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closing the window ends the panel with 0 at once, whether the receiver is waiting out its
// pause before a retry or blocked in a receive on a live connection.
TEST_F(PanelTest, CloseEndsPromptlyInEveryLinkState) {
  WriteFile(kConfig, "NUMBER=3\nFLOOR=2\nDASH=1\n");
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "connected" : "no service");
    int listener = service ? ListenForPanel() : -1;
    if (service) {
      ASSERT_GE(listener, 0);
    }
    ASSERT_TRUE(StartPanel(&panel_));
    const char* waiting = service ? "kel debug IPC recv\n" : "when connecting...\n";
    long end = NowMs() + 5000;
    while (Out().find(waiting) == std::string::npos && NowMs() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(Out().find(waiting), std::string::npos) << Out();
    ASSERT_TRUE(Control("close\n"));
    long start = NowMs();
    int status = WaitExit(&panel_, 5000);
    long took = NowMs() - start;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(took, 1000) << "shutdown waited for the link";
    if (listener >= 0) close(listener);
  }
}

// The repository's own pictures load and key on the headless screen.
TEST_F(PanelTest, RunsWithTheShippedPictures) {
  WriteFile(kConfig, "NUMBER=3\nFLOOR=2\nDASH=1\n");
  std::string res = std::string(kWorkDir) + "/res";
  for (const char* name : {"logo.jpg", "main.jpg"}) {
    WriteFile(res + "/" + name, ReadFile(std::string(kRealPictures) + "/" + name));
  }
  for (int i = 0; i <= 9; ++i) {
    std::string name = std::to_string(i) + ".jpg";
    WriteFile(res + "/" + name, ReadFile(std::string(kRealPictures) + "/" + name));
  }
  for (const char* name :
       {"_.jpg", "status_idle.jpg", "status_ring.jpg", "status_incall.jpg", "status_noanswer.jpg",
        "status_ready.jpg", "status_idle_floor1.jpg", "status_idle_floor2.jpg",
        "status_idle_dash.jpg", "number.jpg", "floor.jpg", "dash.jpg"}) {
    std::string real = ReadFile(std::string(kRealPictures) + "/" + name);
    ASSERT_FALSE(real.empty()) << name;
    WriteFile(res + "/" + name, real);
  }
  ASSERT_TRUE(StartPanel(&panel_));
  Png png;
  ASSERT_TRUE(Snap(&png));
  // Behind the digit row the background is flat; the number label is drawn over it.
  Rgb8 background = png.At(20, 130);
  EXPECT_TRUE(Near(background, png.At(460, 90), 0)) << Show(background);
  int drawn = 0;
  for (int y = 105; y < 105 + 48; ++y) {
    for (int x = 190; x < 190 + 48; ++x) drawn += Near(png.At(x, y), background, 40) ? 0 : 1;
  }
  EXPECT_GT(drawn, 100) << "the number label is not on the screen";
  EXPECT_EQ(ClosePanel(&panel_), 0) << Err();
}

}  // namespace

int main(int argc, char** argv) {
  Enter(argc, argv);
  // Before /tmp is covered: the build and the repository may both live under it.
  panel_binary = open(KV610UI_PATH, O_RDONLY | O_CLOEXEC);
  if (panel_binary < 0) {
    perror(KV610UI_PATH);
    return 2;
  }
  mkdir(kRealPictures, 0755);
  for (int i = 0; i < 24; ++i) {
    static const char* const kNames[24] = {"logo.jpg",
                                           "main.jpg",
                                           "0.jpg",
                                           "1.jpg",
                                           "2.jpg",
                                           "3.jpg",
                                           "4.jpg",
                                           "5.jpg",
                                           "6.jpg",
                                           "7.jpg",
                                           "8.jpg",
                                           "9.jpg",
                                           "_.jpg",
                                           "status_idle.jpg",
                                           "status_ring.jpg",
                                           "status_incall.jpg",
                                           "status_noanswer.jpg",
                                           "status_ready.jpg",
                                           "status_idle_floor1.jpg",
                                           "status_idle_floor2.jpg",
                                           "status_idle_dash.jpg",
                                           "number.jpg",
                                           "floor.jpg",
                                           "dash.jpg"};
    WriteFile(std::string(kRealPictures) + "/" + kNames[i],
              ReadFile(std::string(REPO_RES_DIR) + "/" + kNames[i]));
  }
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=16m,mode=1777") != 0) {
    perror("mount tmpfs on /tmp");
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
