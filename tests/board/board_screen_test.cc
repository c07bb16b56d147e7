// The panel on the board's real framebuffer and keypad: keys typed through QEMU's keyboard reach
// kv610ui through the kernel's evdev, and what the PL111 shows is, pixel for pixel at RGB565
// depth, what the headless display shows on this machine for the same keys and call states.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "board_fixture.h"
#include "panel_fixture.h"

using namespace board_test;
using namespace panel_e2e;

namespace {

constexpr char kBoardDir[] = "/mnt/board";

// The same pictures and layout as the board's: the repository's, copied before /tmp is covered
// (the checkout may be under it). Exits with 2 when it cannot.
void WriteRealPanelFiles() {
  mkdir(kWorkDir, 0755);
  const std::string res = std::string(kWorkDir) + "/res";
  mkdir(res.c_str(), 0755);
  DIR* d = opendir(REPO_RES_DIR);
  bool ok = d != nullptr;
  while (dirent* e = ok ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name.size() > 4 && name.substr(name.size() - 4) == ".jpg") {
      ok = sandbox::WriteFile(res + "/" + name,
                              sandbox::ReadFile(std::string(REPO_RES_DIR) + "/" + name));
    }
  }
  if (d != nullptr) closedir(d);
  mkdir("/mnt/sdcard", 0755);
  mkdir("/mnt/sdcard/mg", 0755);
  if (!ok || !sandbox::WriteFile(kConfig, sandbox::ReadFile(REPO_DEVICE_DIR "/conf/kv610.conf"))) {
    fprintf(stderr, "cannot copy the panel's pictures and layout from the repository\n");
    exit(2);
  }
}

// The host's panel in one state, in both phases of the cursor's blink.
struct HostScreens {
  Png phase[2];
};

class BoardScreen : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    board_ = new Board;
    int64_t start = NowMs();
    ASSERT_TRUE(board_->Boot(kBoardDir));
    ASSERT_TRUE(board_->WaitReady()) << board_->Diagnosis();
    ready_ms_ = NowMs() - start;
  }
  static void TearDownTestSuite() {
    delete board_;
    board_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(board_, nullptr);
    ASSERT_TRUE(service_.Listen());
    ASSERT_TRUE(StartPanel(&panel_));
    ASSERT_TRUE(service_.Accept());
  }
  void TearDown() override {
    ClosePanel(&panel_);
    service_.Stop();
  }

  // The host's panel now and one tick later; two ticks pass, so the blink is where it was.
  HostScreens Host() {
    HostScreens s;
    EXPECT_TRUE(Snap(&s.phase[0]));
    EXPECT_TRUE(Control(Ticks(1)));
    EXPECT_TRUE(Snap(&s.phase[1]));
    EXPECT_TRUE(Control(Ticks(1)));
    return s;
  }

  // Waits until the board's screen is one of the host's phases; which one, or -1 (with the
  // closest difference reported) after timeout_ms.
  int BoardShows(const HostScreens& host, int timeout_ms) {
    std::string first;
    int fewest = -1;
    int shown = -1;
    auto shows = [&] {
      board::Picture screen;
      if (!board_->Screen(&screen)) return false;
      for (int p = 0; p < 2; ++p) {
        std::string where;
        int differ = DifferentPixels(screen, host.phase[p].rgb, host.phase[p].width,
                                     host.phase[p].height, &where);
        if (differ == 0) {
          shown = p;
          return true;
        }
        if (fewest < 0 || (differ >= 0 && differ < fewest)) fewest = differ, first = where;
      }
      return false;
    };
    if (!WaitUntil(shows, timeout_ms, std::chrono::milliseconds(150))) {
      ADD_FAILURE() << "the board's screen is none of the host's: " << fewest
                    << " pixels differ, the first at " << first;
    }
    return shown;
  }

  bool BoardKeys(const std::vector<std::string>& keys) {
    for (const std::string& k : keys) {
      if (!board_->Key(k)) return false;
      SleepMs(120);
    }
    return true;
  }

  static Board* board_;
  static int64_t ready_ms_;
  Panel panel_;
  FakeService service_;
};

Board* BoardScreen::board_ = nullptr;
int64_t BoardScreen::ready_ms_ = 0;

// The figures of the emulated board for the benchmark page (ctest -V shows them): emulated
// times are relative figures only.
TEST_F(BoardScreen, Figures) {
  int status = -1;
  std::string memory = board_->Run(
      "for p in rfidd kv610ui; do "
      "echo $p $(sed -n 's/^VmRSS:[[:space:]]*//p' /proc/$(pidof $p)/status); done; "
      "echo rootfs $(du -xsk / | cut -f1) kB; echo sd $(df -k /mnt/nand1-2 | tail -1)",
      &status);
  ASSERT_EQ(status, 0) << memory;
  for (const char* want : {"rfidd ", "kv610ui ", "rootfs ", "sd "})
    EXPECT_NE(memory.find(want), std::string::npos) << memory;
  printf("board: boot to both programs ready (port 1888 answering) %lld ms\n%s",
         static_cast<long long>(ready_ms_), memory.c_str());
}

TEST_F(BoardScreen, KeysAndCallsShowAsOnTheHeadlessDisplay) {
  EXPECT_GE(BoardShows(Host(), 3000), 0) << "idle";

  // Digits, from the main block and the keypad, then an erase.
  ASSERT_TRUE(Control(Keys("10")));
  ASSERT_TRUE(BoardKeys({"1", "kp_0"}));
  HostScreens typed = Host();
  ASSERT_NE(typed.phase[0].rgb, typed.phase[1].rgb) << "no blinking cursor on the host";
  // Both phases of the blink; the board's clock is its own, so it is watched for a while.
  bool seen[2] = {false, false};
  for (int64_t end = NowMs() + 5000; NowMs() < end && !(seen[0] && seen[1]);) {
    int p = BoardShows(typed, 3000);
    ASSERT_GE(p, 0) << "after 10";
    seen[p] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1]) << "the cursor did not blink";
  ASSERT_TRUE(Control(Keys("7#")));
  ASSERT_TRUE(BoardKeys({"7", "backspace"}));
  EXPECT_GE(BoardShows(Host(), 3000), 0) << "after 7 and erase";

  // The whole number, then "*": the board's callsim rings for 3 s, then answers.
  ASSERT_TRUE(Control(Keys("1021*")));
  Bytes dial;
  ASSERT_TRUE(service_.Read(&dial));
  ASSERT_TRUE(service_.Deliver(StatusRecord(1)));
  HostScreens ringing = Host();
  ASSERT_TRUE(service_.Deliver(StatusRecord(2)));
  HostScreens in_call = Host();
  ASSERT_TRUE(BoardKeys({"1", "0", "2", "1", "kp_multiply"}));
  EXPECT_GE(BoardShows(ringing, 2500), 0) << "ringing";
  EXPECT_GE(BoardShows(in_call, 8000), 0) << "in call";
  EXPECT_TRUE(board_->WaitForLog("callsim: dial 101021", 5000)) << board_->Log("callsim");

  // A key during the call hangs up; the service's idle report clears the screen.
  ASSERT_TRUE(Control(Keys("5")));
  Bytes hangup;
  ASSERT_TRUE(service_.Read(&hangup));
  ASSERT_TRUE(service_.Deliver(StatusRecord(0)));
  ASSERT_TRUE(BoardKeys({"5"}));
  EXPECT_GE(BoardShows(Host(), 4000), 0) << "after the hang-up";
  EXPECT_TRUE(board_->WaitForLog("callsim: hang-up", 5000)) << board_->Log("callsim");
}

}  // namespace

int main(int argc, char** argv) {
  EnterPanelSandbox(argc, argv, [] {
    BindImage();
    WriteRealPanelFiles();
  });
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
