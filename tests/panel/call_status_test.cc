// The call status between the two threads: a status report that lands while the GUI thread
// handles a key or a tick is never lost. Each round puts the panel in a call state, then lets the
// receiver's record handling and the window procedure run at once, the receiver started at a
// different moment each round; whichever goes first, the report's status must stand at the end.
// Under ThreadSanitizer the same rounds also check the locking itself.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "call_link.h"
#include "dial_pad.h"
#include "headless_gui.h"
#include "kvgui.h"
#include "panel_state.h"

namespace {

constexpr int kRounds = 3000;

// A few hundred nanoseconds at most, without a system call.
void Delay(int spins) {
  for (int spin = 0; spin < spins; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Rounds move the report from a little before the key or tick to a little after it.
int ReportDelay(int round) {
  return round % 1000 - 500;
}

// Waits for the other thread to reach round i. Spins first: a yield alone lets the other thread
// finish before this one even looks.
void AwaitRound(const std::atomic<int>& at, int i) {
  for (int spin = 0; at.load() != i; ++spin) {
    if (spin > 10000) std::this_thread::yield();
  }
}

// The panel's window; no pictures are needed, nothing is painted.
class CallStatus : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHeadlessGui("call_status_test"));
    hwnd_ = CreateDialPadWindow();
    ASSERT_NE(hwnd_, HWND_INVALID);
    max_number = 3, max_floor = 2, max_dash = 1, max_digits = 6;
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(key_mutex);
      ui_status = STATUS_IDLE;
      ClearKeyBuffers();
      timeout_ticks = 0;
    }
    if (hwnd_ != HWND_INVALID) {
      DestroyMainWindow(hwnd_);
      MainWindowThreadCleanup(hwnd_);
    }
    TerminateGUI(0);
  }
  HWND hwnd_ = HWND_INVALID;
};

TEST_F(CallStatus, ReportDuringAKeyOrTickIsNeverLost) {
  struct Case {
    const char* name;
    int32_t before;
    UINT message;
    WPARAM wparam;
    int32_t ticks;  // timeout_ticks before the round
    int32_t report;
  } cases[] = {
      // The key hangs up and goes back to idle; the service says the call was taken meanwhile.
      {"key while ringing, in-call report", STATUS_RING, MSG_KEYDOWN, '5', 0, STATUS_INCALL},
      // The key ends the no-answer screen; the service reports a call taken meanwhile.
      {"key at no answer, in-call report", STATUS_NOANSWER, MSG_KEYDOWN, '5', 0, STATUS_INCALL},
      // The tenth no-answer tick goes back to idle; the service reports ringing meanwhile.
      {"last no-answer tick, ringing report", STATUS_NOANSWER, MSG_TIMER, kTickTimerId, 9,
       STATUS_RING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpcMessage report = {};
    report.cmd = IPC_CMD_STATUS;
    report.status = c.report;
    std::atomic<int> round{0};
    std::atomic<int> reported{0};
    std::thread receiver([&] {
      for (int i = 1; i <= kRounds; ++i) {
        AwaitRound(round, i);
        Delay(ReportDelay(i));
        ActOnServiceRecord(report);
        reported.store(i);
      }
    });
    int lost = 0;
    int32_t lost_as = -1;
    testing::internal::CaptureStdout();  // thousands of log lines
    for (int i = 1; i <= kRounds; ++i) {
      {
        std::lock_guard<std::mutex> lock(key_mutex);
        ui_status = c.before;
        ClearKeyBuffers();
        timeout_ticks = c.ticks;
      }
      round.store(i);
      Delay(-ReportDelay(i));
      MainWindowProc(hwnd_, c.message, c.wparam, 0);
      AwaitRound(reported, i);
      std::lock_guard<std::mutex> lock(key_mutex);
      if (ui_status != c.report) ++lost, lost_as = ui_status;
    }
    receiver.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lost, 0) << "reports overwritten, the last with status " << lost_as;
  }
}

}  // namespace
