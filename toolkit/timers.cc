// The main window's timers and the clock they run on: the real monotonic clock, or the manual one
// that only the control FIFO's "advance" moves.
#include <time.h>

#include "core.h"

namespace kvgui {
namespace {

// SetTimerEx fails once all 16 slots are used.
constexpr int kMaxTimers = 16;
// The timer unit is 10 ms: a speed of 5 means a 50 ms period.
constexpr int64_t kNsPerTimerUnit = 10 * kNsPerMs;

struct Timer {
  bool used;
  LINT id;
  int64_t period_ns;
  int64_t deadline_ns;
  TIMERPROC proc;
  bool queued;  // its MSG_TIMER waits in the queue; later ticks merge into it
};

Timer timers[kMaxTimers];
bool manual_clock = false;
int64_t manual_now_ns = 0;
int64_t start_ns = 0;

// Timer units since TimersStartup on the current clock: 2.5 s later gives 250.
DWORD TickCount() {
  return static_cast<DWORD>((ClockNowNs() - start_ns) / kNsPerTimerUnit);
}

Timer* FindTimer(LINT id) {
  for (Timer& t : timers) {
    if (t.used && t.id == id) return &t;
  }
  return nullptr;
}

// Keeps at most one MSG_TIMER per timer in the queue. If the queue is full, queued stays false and
// the next firing tries again.
void FireTimer(Timer* t) {
  if (t->queued) return;
  MSG msg = {WindowHandle(), MSG_TIMER, static_cast<WPARAM>(t->id),
             static_cast<LPARAM>(TickCount())};
  t->queued = QueueFromGuiThread(msg);
}

// The used timer with the earliest deadline (the first in the table on a tie).
Timer* EarliestTimer() {
  Timer* earliest = nullptr;
  for (Timer& t : timers) {
    if (t.used && (earliest == nullptr || t.deadline_ns < earliest->deadline_ns)) earliest = &t;
  }
  return earliest;
}

}  // namespace

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void TimersStartup(bool manual) {
  for (Timer& t : timers) t = Timer{};
  manual_clock = manual;
  manual_now_ns = 0;
  start_ns = ClockNowNs();
}

void TimersShutdown() {
  for (Timer& t : timers) t = Timer{};
}

// Reads the real clock directly. Ticks missed while the loop was busy collapse into one: with a
// 100 ms period, deadline 1000 and now 1350, the deadline moves by (350/100+1)×100 to 1400. Every
// fired deadline passes now, so the loop ends.
void FireDueTimers() {
  int64_t now = MonotonicNs();
  for (;;) {
    Timer* t = EarliestTimer();
    if (t == nullptr || t->deadline_ns > now) return;
    FireTimer(t);
    t->deadline_ns += ((now - t->deadline_ns) / t->period_ns + 1) * t->period_ns;
  }
}

// Also drops pending MSG_TIMER messages, so none arrives after the kill.
void KillAllTimers() {
  for (Timer& t : timers) t.used = false;
  RemoveQueued([](const MSG& m, const void*) { return m.message == MSG_TIMER; }, nullptr);
}

// Gives -1 (no limit) under the manual clock, since only "advance" moves it. The wait is rounded
// up so that poll never wakes early: 1.2 ms gives 2. It is capped at 60 s.
int SleepLimitMs() {
  if (manual_clock) return -1;
  Timer* t = EarliestTimer();
  if (t == nullptr) return -1;
  int64_t wait_ns = t->deadline_ns - MonotonicNs();
  if (wait_ns <= 0) return 0;
  int64_t wait_ms = (wait_ns + kNsPerMs - 1) / kNsPerMs;
  return wait_ms > 60000 ? 60000 : static_cast<int>(wait_ms);
}

// Called when a MSG_TIMER leaves the queue, so the timer may queue its next tick.
void TimerTickTaken(WPARAM id) {
  Timer* t = FindTimer(static_cast<LINT>(id));
  if (t != nullptr) t->queued = false;
}

// false when no procedure is set, so the message goes on to the window procedure. The id is copied
// before the call because a false return from the procedure kills the timer.
bool RunTimerProc(const MSG& msg) {
  Timer* t = FindTimer(static_cast<LINT>(msg.wParam));
  if (t == nullptr || t->proc == nullptr) return false;
  LINT id = t->id;
  if (!t->proc(msg.hwnd, id, static_cast<DWORD>(msg.lParam))) KillTimer(msg.hwnd, id);
  return true;
}

int64_t ClockNowNs() {
  return manual_clock ? manual_now_ns : MonotonicNs();
}

bool ManualClock() {
  return manual_clock;
}

// Moves the manual clock one deadline at a time; the caller repeats until false. With now 0, a 50
// ms period and target 120, the steps stop at 50 and 100, then false sets now to 120. Each step
// advances the deadline by exactly one period.
bool AdvanceClockStep(int64_t target_ns) {
  Timer* t = EarliestTimer();
  if (t == nullptr || t->deadline_ns > target_ns) {
    if (target_ns > manual_now_ns) manual_now_ns = target_ns;
    return false;
  }
  manual_now_ns = t->deadline_ns;
  t->deadline_ns += t->period_ns;
  FireTimer(t);
  return true;
}

}  // namespace kvgui

using namespace kvgui;

// Reusing an existing id restarts that timer with the new period, counted from now.
BOOL SetTimerEx(HWND hwnd, LINT id, DWORD speed, TIMERPROC proc) {
  if (!IsLiveWindow(hwnd) || speed == 0) return FALSE;
  Timer* t = FindTimer(id);
  if (t == nullptr) {
    for (Timer& free_slot : timers) {
      if (!free_slot.used) {
        t = &free_slot;
        *t = Timer{true, id, 0, 0, nullptr, false};
        break;
      }
    }
  }
  if (t == nullptr) return FALSE;
  t->period_ns = static_cast<int64_t>(speed) * kNsPerTimerUnit;
  t->deadline_ns = ClockNowNs() + t->period_ns;
  t->proc = proc;
  return TRUE;
}

// Also removes that id's queued ticks. RemoveQueued finishes before returning, so the pointer to
// killed stays valid throughout.
int KillTimer(HWND hwnd, LINT id) {
  Timer* t = FindTimer(id);
  if (!IsLiveWindow(hwnd) || t == nullptr) return 0;
  t->used = false;
  const WPARAM killed = static_cast<WPARAM>(id);
  RemoveQueued(
      [](const MSG& m, const void* context) {
        return m.message == MSG_TIMER && m.wParam == *static_cast<const WPARAM*>(context);
      },
      &killed);
  return 1;
}
