// The main window and its message loop: creation, posting order, painting and its order,
// destruction, and posts from other threads.
#include <thread>

#include "gui_test_support.h"
#include "thread_state.h"
#include "wait.h"

namespace {

// The test's own message numbers start here; kUser + 1 to + 3 let posting order be read back from
// Messages.
constexpr UINT kUser = 0x800;

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

using WindowTest = GuiTest;

TEST_F(WindowTest, CreateDeliversCreateBeforeReturningAndRefusesBadRecords) {
  Start();
  // 99 is a sentinel; it must become 1, meaning MSG_CREATE was recorded and handled before
  // CreateMainWindow returned.
  size_t seen_during_create = 99;
  on_message = [&](HWND, UINT message, WPARAM) {
    if (message == MSG_CREATE) seen_during_create = events.size();
  };
  HWND hwnd = Create();
  ASSERT_NE(HWND_INVALID, hwnd);
  EXPECT_EQ(1u, seen_during_create);
  EXPECT_EQ(std::vector<UINT>{MSG_CREATE}, Messages());

  // A null record, a record with no proc and a second window while one exists must each give
  // HWND_INVALID.
  EXPECT_EQ(HWND_INVALID, CreateMainWindow(nullptr));
  MAINWINCREATE no_proc = {};
  EXPECT_EQ(HWND_INVALID, CreateMainWindow(&no_proc));
  MAINWINCREATE second = {};
  second.proc = RecordingProc;
  EXPECT_EQ(HWND_INVALID, CreateMainWindow(&second)) << "only one main window";

  // Once destroyed and cleaned up, a new window gets a new handle; the old one is dead.
  ASSERT_TRUE(DestroyMainWindow(hwnd));
  // Destroying alone does not free the single main window; MainWindowThreadCleanup does.
  EXPECT_EQ(HWND_INVALID, CreateMainWindow(&second)) << "not cleaned up yet";
  MainWindowThreadCleanup(hwnd);
  HWND next = Create();
  ASSERT_NE(HWND_INVALID, next);
  EXPECT_NE(hwnd, next);
  // A nonzero PostMessage result means refused, here because the old handle is dead.
  EXPECT_NE(0, PostMessage(hwnd, kUser, 0, 0));
}

TEST_F(WindowTest, PostedMessagesInOrderThenOnePaintForMergedInvalidations) {
  Start();
  HWND hwnd = Create();
  ShowWindow(hwnd, SW_SHOWNORMAL);
  events.clear();

  PostMessage(hwnd, kUser + 1, 1, 0);
  RECT a = {10, 20, 30, 40};
  RECT b = {100, 5, 120, 25};
  // a asks for no erase and b does; the paint merges both, and one request is enough for an erase
  // covering their union, 10, 5 to 120, 40.
  InvalidateRect(hwnd, &a, FALSE);
  PostMessage(hwnd, kUser + 2, 2, 0);
  InvalidateRect(hwnd, &b, TRUE);
  PostMessage(hwnd, kUser + 3, 3, 0);
  RunUntilIdle();

  // Posted messages first, in order; then one paint whose erase covers both rectangles.
  ASSERT_EQ(
      (std::vector<UINT>{kUser + 1, kUser + 2, kUser + 3, MSG_PAINT, MSG_ERASEBKGND, kPainted}),
      Messages());
  EXPECT_TRUE(SameRect(RECT{10, 5, 120, 40}, events[4].rect));
  // events[4] is the erase, whose wParam is its DC; events[5] is kPainted, carrying the paint DC.
  EXPECT_EQ(events[5].wParam, events[4].wParam) << "erase gets the paint DC";

  // Without erase asked for, the paint comes alone.
  events.clear();
  InvalidateRect(hwnd, &a, FALSE);
  // A null rectangle invalidates the whole window; since neither call asks for an erase, none
  // comes.
  InvalidateRect(hwnd, nullptr, FALSE);
  RunUntilIdle();
  EXPECT_EQ((std::vector<UINT>{MSG_PAINT, kPainted}), Messages());
}

TEST_F(WindowTest, ShowWindowPaintsTheWholeWindowBeforeReturning) {
  Start();
  // SysPixelIndex[15] is 0xFFFF in RGB565, the value read back below.
  HWND hwnd = Create(WS_EX_AUTOSECONDARYDC, SysPixelIndex[15]);
  InvalidateRect(hwnd, nullptr, TRUE);
  events.clear();
  // The count before ShowWindow, to check that the whole paint reached the screen with one
  // present.
  int presents = kvgui::HeadlessPresentCount();
  ASSERT_TRUE(ShowWindow(hwnd, SW_SHOWNORMAL));
  ASSERT_EQ((std::vector<UINT>{MSG_PAINT, MSG_ERASEBKGND, kPainted}), Messages());
  EXPECT_TRUE(SameRect(RECT{0, 0, 480, 272}, events[1].rect));
  // The default erase filled the window with its background, and one copy put it on screen.
  EXPECT_EQ(0xFFFFu, ScreenPixel(0, 0));
  EXPECT_EQ(0xFFFFu, ScreenPixel(479, 271));
  EXPECT_EQ(presents + 1, kvgui::HeadlessPresentCount());
  // The paint it replaced is not repeated.
  events.clear();
  // ShowWindow already handled the invalid area, so nothing is left queued.
  RunUntilIdle();
  EXPECT_TRUE(events.empty());
}

TEST_F(WindowTest, PaintReachesTheScreenAtEndPaintOnlyWithTheSecondaryDc) {
  static const struct {
    DWORD ex_style;
    bool on_screen_before_end_paint;
  } kCases[] = {{WS_EX_AUTOSECONDARYDC, false}, {0, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ex_style);
    Start();
    HWND hwnd = Create(c.ex_style, SysPixelIndex[15]);
    uint32_t during_paint = 0;
    // Read inside the paint, after the erase: with the secondary DC the screen still shows its
    // starting 0, without it the white erase is already visible.
    painter = [&](HWND, HDC) { during_paint = ScreenPixel(50, 50); };
    ShowWindow(hwnd, SW_SHOWNORMAL);
    EXPECT_EQ(c.on_screen_before_end_paint ? 0xFFFFu : 0u, during_paint);
    EXPECT_EQ(0xFFFFu, ScreenPixel(50, 50));
    // Each case shuts down fully so the next Start works; started_ is cleared so TearDown does not
    // repeat it.
    DestroyMainWindow(hwnd);
    MainWindowThreadCleanup(hwnd);
    TerminateGUI(0);
    started_ = false;
  }
}

TEST_F(WindowTest, PaintIsClippedToTheInvalidRectangle) {
  Start();
  HWND hwnd = Create(WS_EX_AUTOSECONDARYDC, SysPixelIndex[15]);
  ShowWindow(hwnd, SW_SHOWNORMAL);
  RECT invalid = {10, 20, 30, 40};
  gal_pixel red = RGB2Pixel(HDC_SCREEN, 255, 0, 0);
  InvalidateRect(hwnd, &invalid, TRUE);
  // This erase draws over the whole screen; only the invalid part may change.
  BITMAP solid = MakeBitmap(4, 4, [&](int, int) { return red; });
  // The fill covers the whole screen; only the invalid part may take it, and column 30 and row 40
  // staying white show its right and bottom edges are exclusive.
  eraser = [&](HWND, HDC hdc, const RECT*) { FillBoxWithBitmap(hdc, 0, 0, 480, 272, &solid); };
  RunUntilIdle();
  UnloadBitmap(&solid);
  EXPECT_EQ(red, ScreenPixel(10, 20));
  EXPECT_EQ(red, ScreenPixel(29, 39));
  EXPECT_EQ(0xFFFFu, ScreenPixel(9, 20));
  EXPECT_EQ(0xFFFFu, ScreenPixel(30, 39));
  EXPECT_EQ(0xFFFFu, ScreenPixel(29, 40));
}

TEST_F(WindowTest, PaintIgnoredByTheProcedureIsNotRepeated) {
  Start();
  MAINWINCREATE create = {};
  // This procedure never calls BeginPaint or EndPaint, so the invalid area is not validated; still
  // exactly one MSG_PAINT must come, not a repeat.
  create.proc = [](HWND, UINT message, WPARAM, LPARAM) -> LRESULT {
    events.push_back(Event{message, 0, {}});
    return 0;
  };
  create.right = 480, create.bottom = 272;
  hwnd_ = CreateMainWindow(&create);
  ShowWindow(hwnd_, SW_SHOWNORMAL);
  events.clear();
  InvalidateRect(hwnd_, nullptr, TRUE);
  RunUntilIdle();
  EXPECT_EQ(std::vector<UINT>{MSG_PAINT}, Messages());
}

TEST_F(WindowTest, CloseDestroysAndQuitEndsTheLoop) {
  Start();
  on_message = [](HWND hwnd, UINT message, WPARAM) {
    if (message == MSG_CLOSE) {
      KillTimer(hwnd, 100);
      DestroyMainWindow(hwnd);
      PostQuitMessage(hwnd);
    }
  };
  HWND hwnd = Create();
  ShowWindow(hwnd, SW_SHOWNORMAL);
  events.clear();
  PostMessage(hwnd, MSG_CLOSE, 0, 0);
  // Posted after MSG_CLOSE, this one must never be delivered: the handler destroys the window and
  // quits first.
  PostMessage(hwnd, kUser, 0, 0);
  RunUntilQuit();
  EXPECT_EQ((std::vector<UINT>{MSG_CLOSE, MSG_DESTROY}), Messages());
  // The window is gone: nothing reaches it any more.
  EXPECT_NE(0, PostMessage(hwnd, kUser, 0, 0));
  // A dead window also refuses invalidation.
  EXPECT_FALSE(InvalidateRect(hwnd, nullptr, TRUE));
  MainWindowThreadCleanup(hwnd);
}

TEST_F(WindowTest, PostsFromAnotherThreadWakeTheLoopInOrder) {
  Start();
  std::vector<WPARAM> received;
  on_message = [&](HWND hwnd, UINT message, WPARAM wParam) {
    if (message == kUser) received.push_back(wParam);
    if (message == MSG_CLOSE) PostQuitMessage(hwnd);
  };
  HWND hwnd = Create();
  ShowWindow(hwnd, SW_SHOWNORMAL);
  // The loop is blocked in poll() before the thread posts anything.
  const pid_t loop_thread = gettid();
  std::thread poster([hwnd, loop_thread] {
    // The poster waits until the loop thread is seen blocked in poll, so the posts must wake a
    // sleeping loop.
    EXPECT_TRUE(WaitUntil([&] { return ThreadWaitsIn(getpid(), loop_thread, "poll"); }, 10000))
        << "the loop never waited in poll()";
    for (WPARAM i = 0; i < 200; ++i) {
      while (PostMessage(hwnd, kUser, i, 0) != 0) usleep(1000);
    }
    // on_message answers the close with PostQuitMessage, ending RunUntilQuit.
    PostMessage(hwnd, MSG_CLOSE, 0, 0);
  });
  RunUntilQuit();
  poster.join();
  ASSERT_EQ(200u, received.size());
  for (WPARAM i = 0; i < 200; ++i) ASSERT_EQ(i, received[i]);
}

TEST_F(WindowTest, FullQueueDropsWithOneLineAndNeverBlocks) {
  Start();
  HWND hwnd = Create();
  testing::internal::CaptureStderr();
  int accepted = 0;
  // 0 means accepted; 1000 posts with nothing dispatched must overflow the queue, yet every drop
  // together gives just one stderr line.
  for (int i = 0; i < 1000; ++i) accepted += PostMessage(hwnd, kUser, i, 0) == 0;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, Lines(err).size()) << err;
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 1000);
  events.clear();
  RunUntilIdle();
  ASSERT_EQ(static_cast<size_t>(accepted), events.size());
  // The accepted ones are the first posts, in order: the queue keeps the oldest and drops the
  // newest.
  for (int i = 0; i < accepted; ++i) ASSERT_EQ(static_cast<WPARAM>(i), events[i].wParam);
}

}  // namespace
