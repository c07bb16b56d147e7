// What the board's start-up files and the real kernel do with failing hardware and programs: a
// board that boots without its keypad, a keypad that goes away and comes back, programs killed
// with SIGKILL, and a clean shutdown.
#include <gtest/gtest.h>
#include <unistd.h>

#include "board_fixture.h"
#include "request_frames.h"

using namespace board_test;

namespace {

constexpr char kBoardDir[] = "/mnt/board";
constexpr char kWaiting[] =
    "kvgui evdev: no input device with digit keys under /dev/input; waiting for a keypad";
constexpr char kFound[] = "kvgui evdev: /dev/input/event0: keypad found, taking keys from it";
constexpr char kGone[] = "no more keys from it, waiting for a keypad";

bool SameScreen(const board::Picture& a, const board::Picture& b) {
  return a.width == b.width && a.height == b.height && a.rgb == b.rgb;
}

// One boot for the whole program: the board starts without its keypad's driver.
class BoardDevices : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    board_ = new Board;
    BootOptions options;
    options.extra_cmdline = "board.nokeypad";
    ASSERT_TRUE(board_->Boot(kBoardDir, options));
    ASSERT_TRUE(board_->WaitReady()) << board_->Diagnosis();
  }
  static void TearDownTestSuite() {
    delete board_;
    board_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(board_, nullptr); }

  // Waits until the screen differs from before; false after timeout_ms.
  bool ScreenChanges(const board::Picture& before, int timeout_ms) {
    board::Picture now;
    return WaitUntil([&] { return board_->Screen(&now) && !SameScreen(now, before); }, timeout_ms,
                     std::chrono::milliseconds(200));
  }

  static Board* board_;
};

Board* BoardDevices::board_ = nullptr;

TEST_F(BoardDevices, KeypadMissingAtStartThenPluggedAndUnplugged) {
  // The panel runs without keys: one line says so, and it is not restarted over and over.
  const int panel = board_->PidOf("kv610ui");
  ASSERT_GT(panel, 0);
  SleepMs(5000);
  EXPECT_EQ(board_->PidOf("kv610ui"), panel);
  const std::string log = board_->Log("kv610ui");
  EXPECT_EQ(sandbox::CountOf(log, kWaiting), 1) << log;
  board::Picture idle;
  ASSERT_TRUE(board_->Screen(&idle));

  // The keypad's driver comes: its keys reach the panel.
  board_->Run("modprobe ambakmi");
  ASSERT_TRUE(board_->WaitForLog(kFound, 10000)) << board_->Log("kv610ui");
  ASSERT_TRUE(board_->Key("4"));
  EXPECT_TRUE(ScreenChanges(idle, 3000)) << "no key from the keypad";
  board::Picture typed;
  ASSERT_TRUE(board_->Screen(&typed));

  // It goes away: one line, the panel and the daemon go on; it comes back and is taken again.
  board_->Run("rmmod ambakmi");
  ASSERT_TRUE(board_->WaitForLog(kGone, 10000)) << board_->Log("kv610ui");
  EXPECT_EQ(board_->PidOf("kv610ui"), panel);
  int fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sandbox::SendAndReadReply(fd, RequestFrame(1, kCommandReadClock)).size(), 19u);
  close(fd);
  board_->Run("modprobe ambakmi");
  ASSERT_TRUE(board_->WaitForLog(kFound, 10000, 2)) << board_->Log("kv610ui");
  ASSERT_TRUE(board_->Key("2"));
  EXPECT_TRUE(ScreenChanges(typed, 3000)) << "no key after the keypad came back";
  EXPECT_EQ(sandbox::CountOf(board_->Log("kv610ui"), kGone), 1);
  EXPECT_EQ(board_->PidOf("kv610ui"), panel);
}

// init's respawn lines bring both programs back after SIGKILL, serving as before.
TEST_F(BoardDevices, KilledProgramsAreStartedAgain) {
  const int daemon = board_->PidOf("rfidd");
  const int panel = board_->PidOf("kv610ui");
  ASSERT_GT(daemon, 0);
  ASSERT_GT(panel, 0);
  board::Picture before;
  ASSERT_TRUE(board_->Screen(&before));

  board_->Run("kill -9 " + std::to_string(daemon) + " " + std::to_string(panel));
  int new_daemon = 0, new_panel = 0;
  WaitUntil(
      [&] {
        new_daemon = board_->PidOf("rfidd");
        new_panel = board_->PidOf("kv610ui");
        return new_daemon > 0 && new_daemon != daemon && new_panel > 0 && new_panel != panel;
      },
      30000, std::chrono::milliseconds(500));
  EXPECT_GT(new_daemon, 0);
  EXPECT_NE(new_daemon, daemon);
  EXPECT_GT(new_panel, 0);
  EXPECT_NE(new_panel, panel);
  int fd = Connect(30000);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sandbox::SendAndReadReply(fd, RequestFrame(1, kCommandReadClock)).size(), 19u);
  close(fd);
  // The new panel starts idle: the digits typed before are gone from the screen.
  EXPECT_TRUE(ScreenChanges(before, 10000));
  EXPECT_TRUE(board_->WaitForLog("callsim: panel connected", 10000, 2)) << board_->Log("callsim");
}

// poweroff: both programs end on init's SIGTERM, as documented (they install no handler), and the
// SD card is unmounted clean.
TEST_F(BoardDevices, CleanShutdownStopsBothAndLeavesTheCardClean) {
  const int daemon = board_->PidOf("rfidd");
  const int panel = board_->PidOf("kv610ui");
  ASSERT_GT(daemon, 0);
  ASSERT_GT(panel, 0);
  EXPECT_EQ(board_->PowerOff(), 0);
  const std::string console = board_->ConsoleText();
  EXPECT_NE(console.find("board: rfidd (" + std::to_string(daemon) + ") ended after SIGTERM"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("board: kv610ui (" + std::to_string(panel) + ") ended after SIGTERM"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("board: SD card unmounted"), std::string::npos) << console;
  std::string report;
  EXPECT_EQ(CheckImage(board_->sd_image(), &report), 0) << report;
}

}  // namespace
