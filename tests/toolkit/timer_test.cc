// Timers: under the manual clock (moved by the control FIFO's "advance") and, once, the real one.
#include "gui_test_support.h"

namespace {

using TimerTest = GuiTest;

// The timer ids of the MSG_TIMER events, in order.
std::vector<WPARAM> Ticks() {
  std::vector<WPARAM> ids;
  for (const Event& e : events) {
    if (e.message == MSG_TIMER) ids.push_back(e.wParam);
  }
  return ids;
}

TEST_F(TimerTest, AdvanceFiresEachDueTickInOrderWithItsPaint) {
  Start("headless", true);
  on_message = [](HWND hwnd, UINT message, WPARAM) {
    if (message == MSG_CREATE) SetTimerEx(hwnd, 100, 50, nullptr);
    if (message == MSG_TIMER) InvalidateRect(hwnd, nullptr, TRUE);
  };
  HWND hwnd = Create();
  ShowWindow(hwnd, SW_SHOWNORMAL);
  events.clear();

  Control("advance 1000\n");
  RunUntilIdle();
  EXPECT_EQ((std::vector<UINT>{MSG_TIMER, MSG_PAINT, MSG_ERASEBKGND, kPainted, MSG_TIMER, MSG_PAINT,
                               MSG_ERASEBKGND, kPainted}),
            Messages());
  EXPECT_EQ((std::vector<WPARAM>{100, 100}), Ticks());

  // The next tick is due at 1500 ms exactly.
  events.clear();
  Control("advance 499\n");
  RunUntilIdle();
  EXPECT_TRUE(Ticks().empty());
  Control("advance 1\n");
  RunUntilIdle();
  EXPECT_EQ(std::vector<WPARAM>{100}, Ticks());
}

TEST_F(TimerTest, TimersInterleaveByDeadlineAndKillStopsThem) {
  Start("headless", true);
  int fast_ticks = 0;
  on_message = [&](HWND hwnd, UINT message, WPARAM id) {
    if (message == MSG_CREATE) {
      SetTimerEx(hwnd, 1, 30, nullptr);
      SetTimerEx(hwnd, 2, 50, nullptr);
    }
    if (message == MSG_TIMER && id == 1 && ++fast_ticks == 4) KillTimer(hwnd, 1);
  };
  Create();
  Control("advance 1500\n");
  RunUntilIdle();
  // 300:1 500:2 600:1 900:1 1000:2 1200:1 (killed) 1500:2
  EXPECT_EQ((std::vector<WPARAM>{1, 2, 1, 1, 2, 1, 2}), Ticks());
}

TEST_F(TimerTest, DestroyKillsTheWindowsTimers) {
  Start("headless", true);
  bool first = true;
  on_message = [&](HWND hwnd, UINT message, WPARAM) {
    if (message == MSG_CREATE && first) SetTimerEx(hwnd, 7, 10, nullptr);
    if (message == MSG_TIMER) DestroyMainWindow(hwnd);
  };
  HWND old = Create();
  Control("advance 1000\n");
  RunUntilIdle();
  EXPECT_EQ(std::vector<WPARAM>{7}, Ticks());
  // A later window sees nothing of the old window's timer.
  MainWindowThreadCleanup(old);
  first = false;
  events.clear();
  Create();
  Control("advance 1000\n");
  RunUntilIdle();
  EXPECT_TRUE(Ticks().empty());
}

TEST_F(TimerTest, AdvanceUnderTheRealClockIsReportedAndIgnored) {
  setenv("KVGUI_CLOCK", "real", 1);
  Start("headless", true);
  Create();
  testing::internal::CaptureStderr();
  Control("advance 100\n");
  RunUntilIdle();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, Lines(err).size()) << err;
  EXPECT_NE(std::string::npos, err.find("advance 100")) << err;
}

// Ticks that fall due while one MSG_TIMER waits are merged into it; the loop then sleeps until
// the next deadline. The margins are hundreds of milliseconds, not a timing measurement.
TEST_F(TimerTest, RealClockMergesTicksThatFellDueWhileOneWaits) {
  setenv("KVGUI_CLOCK", "real", 1);
  Start();
  HWND hwnd = Create();
  ASSERT_TRUE(SetTimerEx(hwnd, 5, 50, nullptr));
  usleep(1600 * 1000);  // three ticks due
  MSG msg;
  ASSERT_TRUE(PeekMessageEx(&msg, hwnd, 0, 0, FALSE, PM_REMOVE));
  EXPECT_EQ(MSG_TIMER, msg.message);
  EXPECT_EQ(5u, msg.wParam);
  EXPECT_FALSE(PeekMessageEx(&msg, hwnd, 0, 0, FALSE, PM_REMOVE)) << msg.message;
  ASSERT_TRUE(GetMessage(&msg, hwnd));
  EXPECT_EQ(MSG_TIMER, msg.message);
}

}  // namespace
