// The kvgui core's internals shared by its files: the screen and its frame, and the hooks between
// the window, the message queue, the timers, the DCs, the control FIFO and the snapshot.
// Everything here is used on the GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "kvgui.h"
#include "rect.h"

namespace kvgui {

// Screens larger than this are refused at start-up; it bounds the per-call stacks of dc.cc.
constexpr int kMaxScreenSide = 4096;

// The screen as InitGUI found it. frame is the core's off-screen picture of the whole screen;
// dirty holds what differs from what the display engine last showed.
struct Screen {
  int width;
  int height;
  PixelFormat format;
  int bytes_per_pixel;
  int pitch;
  uint8_t* frame;
  const DisplayEngine* display;
  RECT dirty;
};
extern Screen screen;

inline RECT ScreenRect() {
  return RECT{0, 0, screen.width, screen.height};
}

// --- frame and DCs (dc.cc) ---
// Hands the dirty part of the frame to the display engine in one present() call.
void PresentDirty();
// Forgets every DC (start and end of a run).
void ResetDcs();
// A DC drawing into the main window, clipped to clip (screen coordinates). immediate: every
// drawing operation reaches the display at once instead of at EndPaint or ReleaseDC.
HDC OpenWindowDc(const RECT& window, const RECT& clip, bool immediate);
void CloseWindowDc(HDC hdc);
void FillRectWithPixel(HDC hdc, const RECT& rect_screen, gal_pixel pixel);

// --- window and message loop (window.cc) ---
constexpr HWND kDesktopWindow = 1;
LRESULT DefaultWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Starts the queue, timers and wake-up descriptor; input may be null (no input engine).
bool WindowStartup(bool manual_clock, const InputEngine* input, char* error, size_t error_size);
void WindowShutdown();
HWND MainWindow();  // 0 while there is none (or it has been destroyed)
// The main window's handle from its creation to its clean-up, destroyed or not; else 0.
HWND WindowHandle();
// hwnd is the main window, created and not destroyed.
bool IsLiveWindow(HWND hwnd);
// Nothing queued and no paint pending: the control FIFO may take its next line.
bool QueueIdle();

// --- message queue and its wake-up (message_queue.cc) ---
// Other threads only post (PostMessage, PostQuitMessage); all below is for the GUI thread.
// Starts taking posts with a fresh wake-up descriptor; on failure writes the reason.
bool QueueStartup(char* error, size_t error_size);
// Drops what is queued, refuses further posts and closes the wake-up descriptor.
void QueueShutdown();
// The descriptor that becomes readable when another thread posts; -1 when not started.
int WakeFd();
void DrainWake();
// Queues msg from the GUI thread itself (no wake-up); false when the queue is full.
bool QueueFromGuiThread(const MSG& msg);
// The next message (a pending quit first, addressed to quit_hwnd), taken out when remove is true;
// false when nothing is queued.
bool TakeQueued(PMSG msg, bool remove, HWND quit_hwnd);
bool QueueEmpty();  // nothing queued and no quit pending
// Removes the queued messages for which match(message, context) is true; the rest keep their
// order.
using QueueMatch = bool (*)(const MSG& message, const void* context);
void RemoveQueued(QueueMatch match, const void* context);

// --- timers and the clock (timers.cc) ---
constexpr int64_t kNsPerMs = 1000000;
int64_t MonotonicNs();
// Forgets every timer and starts the clock: the real one, or the manual one at 0.
void TimersStartup(bool manual_clock);
void TimersShutdown();
// Real clock: every timer that fell due gets its MSG_TIMER, in deadline order; ticks missed
// meanwhile are merged into that one message.
void FireDueTimers();
// Stops every timer and drops their queued ticks.
void KillAllTimers();
// How long the loop may sleep: until the next timer deadline under the real clock; -1 for no
// limit.
int SleepLimitMs();
// The loop took a timer's MSG_TIMER out of the queue: the timer may queue its next tick.
void TimerTickTaken(WPARAM id);
// A MSG_TIMER of a timer that has its own procedure: runs it (and kills the timer when it returns
// FALSE) and returns true; false for a tick that goes to the window procedure.
bool RunTimerProc(const MSG& msg);
// Manual clock: fires the earliest timer tick due at or before target_ns and moves the clock to
// it; when none is due, moves the clock to target_ns and returns false.
bool AdvanceClockStep(int64_t target_ns);
int64_t ClockNowNs();
bool ManualClock();

// --- control FIFO (control.cc) ---
// Opens (creating if needed) the FIFO at path; on failure writes the reason and returns false.
bool ControlOpen(const char* path, char* error, size_t error_size);
void ControlClose();
// The descriptor to poll for more control text, or -1 (none, or its buffer is full).
int ControlFd();
void ControlRead();
// Handles the next control line when its turn has come; true when it did something.
bool ControlStep();

// --- snapshot (snapshot.cc) ---
// Writes the frame as an 8-bit RGB PNG at path (temporary name, then rename).
bool WriteSnapshot(const char* path, char* error, size_t error_size);

// --- headless display (engine_headless.cc), for tests ---
const uint8_t* HeadlessScreen(int* pitch);
int HeadlessPresentCount();

}  // namespace kvgui
