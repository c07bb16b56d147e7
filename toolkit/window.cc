// The main window, its message queue and loop, painting and timers.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core.h"

namespace kvgui {
namespace {

constexpr int kQueueSize = 256;
constexpr int kMaxTimers = 16;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerTimerUnit = 10 * kNsPerMs;
// How often the engines and the FIFO are looked at while the queue never runs dry, and how often
// an input engine without a descriptor is pumped.
constexpr int64_t kPumpIntervalNs = 10 * kNsPerMs;

struct Window {
  bool exists;     // created and not yet cleaned up
  bool destroyed;  // DestroyMainWindow ran; only the clean-up is left
  bool visible;
  HWND handle;
  DWORD style;
  DWORD ex_style;
  RECT rect;  // screen coordinates
  WNDPROC proc;
  gal_pixel background;
};

struct Timer {
  bool used;
  LINT id;
  int64_t period_ns;
  int64_t deadline_ns;
  TIMERPROC proc;
  bool queued;  // its MSG_TIMER waits in the queue; later ticks merge into it
};

Window window;
// Each window gets a fresh handle, so that messages left over for an older one are never
// delivered to a newer one.
HWND next_handle = 0x100;
// The handle PostMessage accepts from any thread; 0 when there is no live window.
std::atomic<HWND> live_handle{0};

// The queue: a fixed ring, so posting never allocates. Guarded by queue_mutex, as is wake_fd
// (written by other threads' posts, closed by WindowShutdown).
std::mutex queue_mutex;
MSG queue[kQueueSize];
int queue_head = 0;
int queue_count = 0;
bool quit_pending = false;
bool overflow_reported = false;
bool accepting = false;
int wake_fd = -1;
pthread_t gui_thread;

// Painting (GUI thread). invalid collects InvalidateRect calls until the MSG_PAINT that takes
// them; painting is what the MSG_PAINT being handled must draw, which BeginPaint takes.
RECT invalid;
bool invalid_erase = false;
bool paint_pending = false;
RECT painting;
bool painting_erase = false;
bool painting_active = false;
RECT erase_rect;  // MSG_ERASEBKGND's lParam points here

Timer timers[kMaxTimers];
bool manual_clock = false;
int64_t manual_now_ns = 0;
int64_t start_ns = 0;
const InputEngine* input = nullptr;
int64_t last_pump_ns = 0;

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool IsLive(HWND hwnd) {
  return window.exists && !window.destroyed && hwnd == window.handle && hwnd != 0;
}

DWORD TickCount() {
  return static_cast<DWORD>((ClockNowNs() - start_ns) / kNsPerTimerUnit);
}

// Adds a message to the queue; false when it was dropped. Caller holds queue_mutex.
bool EnqueueLocked(const MSG& msg) {
  if (queue_count == kQueueSize) {
    if (!overflow_reported) {
      fprintf(stderr, "kvgui: message queue full (%d messages), dropping new messages\n",
              kQueueSize);
      overflow_reported = true;
    }
    return false;
  }
  queue[(queue_head + queue_count) % kQueueSize] = msg;
  ++queue_count;
  return true;
}

// Wakes the GUI thread from poll() when another thread queued something. Caller holds
// queue_mutex.
void WakeLocked() {
  if (pthread_equal(pthread_self(), gui_thread)) return;
  uint64_t one = 1;
  while (write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Removes the queued messages that match; the order of the others is kept.
template <typename Match>
void RemoveQueued(Match match) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  int kept = 0;
  for (int i = 0; i < queue_count; ++i) {
    const MSG& m = queue[(queue_head + i) % kQueueSize];
    if (!match(m)) queue[(queue_head + kept++) % kQueueSize] = m;
  }
  queue_count = kept;
}

Timer* FindTimer(LINT id) {
  for (Timer& t : timers) {
    if (t.used && t.id == id) return &t;
  }
  return nullptr;
}

void FireTimer(Timer* t) {
  if (t->queued) return;
  MSG msg = {window.handle, MSG_TIMER, static_cast<WPARAM>(t->id),
             static_cast<LPARAM>(TickCount())};
  std::lock_guard<std::mutex> lock(queue_mutex);
  t->queued = EnqueueLocked(msg);
}

// The used timer with the earliest deadline (the first in the table on a tie).
Timer* EarliestTimer() {
  Timer* earliest = nullptr;
  for (Timer& t : timers) {
    if (t.used && (earliest == nullptr || t.deadline_ns < earliest->deadline_ns)) earliest = &t;
  }
  return earliest;
}

// Real clock: every timer that fell due gets its MSG_TIMER, in deadline order; ticks missed
// meanwhile are merged into that one message.
void FireDueTimers() {
  int64_t now = MonotonicNs();
  for (;;) {
    Timer* t = EarliestTimer();
    if (t == nullptr || t->deadline_ns > now) return;
    FireTimer(t);
    t->deadline_ns += ((now - t->deadline_ns) / t->period_ns + 1) * t->period_ns;
  }
}

void KillAllTimers() {
  for (Timer& t : timers) t.used = false;
  RemoveQueued([](const MSG& m) { return m.message == MSG_TIMER; });
}

void PostKey(int code, bool down) {
  PostMessage(live_handle.load(), down ? MSG_KEYDOWN : MSG_KEYUP, static_cast<WPARAM>(code), 0);
}

void PostClose() {
  PostMessage(live_handle.load(), MSG_CLOSE, 0, 0);
}

const InputSink kSink = {PostKey, PostClose};

// Waits up to timeout_ms (-1: no limit) for the input engine, the control FIFO or a post from
// another thread, and takes in what came.
void WaitForEvents(int timeout_ms) {
  pollfd fds[3];
  int count = 0;
  fds[count++] = pollfd{wake_fd, POLLIN, 0};
  int input_fd = input != nullptr ? input->fd() : -1;
  int input_index = -1;
  if (input_fd >= 0) {
    input_index = count;
    fds[count++] = pollfd{input_fd, POLLIN, 0};
  } else if (input != nullptr && (timeout_ms < 0 || timeout_ms > kPumpIntervalNs / kNsPerMs)) {
    timeout_ms = static_cast<int>(kPumpIntervalNs / kNsPerMs);
  }
  int control_fd = ControlFd();
  int control_index = -1;
  if (control_fd >= 0) {
    control_index = count;
    fds[count++] = pollfd{control_fd, POLLIN, 0};
  }
  int ready = poll(fds, static_cast<nfds_t>(count), timeout_ms);
  last_pump_ns = MonotonicNs();
  if (ready < 0) return;  // EINTR: the caller looks again
  if (fds[0].revents != 0) {
    uint64_t value;
    while (read(wake_fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
  }
  if (input != nullptr && (input_index < 0 || fds[input_index].revents != 0)) input->pump(kSink);
  if (control_index >= 0 && fds[control_index].revents != 0) ControlRead();
}

// How long the loop may sleep: until the next timer deadline under the real clock.
int SleepLimitMs() {
  if (manual_clock) return -1;
  Timer* t = EarliestTimer();
  if (t == nullptr) return -1;
  int64_t wait_ns = t->deadline_ns - MonotonicNs();
  if (wait_ns <= 0) return 0;
  int64_t wait_ms = (wait_ns + kNsPerMs - 1) / kNsPerMs;
  return wait_ms > 60000 ? 60000 : static_cast<int>(wait_ms);
}

bool TakeMessage(PMSG msg, bool remove) {
  bool timer_taken = false;
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    if (quit_pending) {
      *msg = MSG{window.handle, MSG_QUIT, 0, 0};
      if (remove) quit_pending = false;
      return true;
    }
    if (queue_count == 0) return false;
    *msg = queue[queue_head];
    if (remove) {
      queue_head = (queue_head + 1) % kQueueSize;
      --queue_count;
      timer_taken = msg->message == MSG_TIMER;
    }
  }
  if (timer_taken && msg->hwnd == window.handle) {
    Timer* t = FindTimer(static_cast<LINT>(msg->wParam));
    if (t != nullptr) t->queued = false;
  }
  return true;
}

bool TakePaint(PMSG msg, bool remove) {
  if (!paint_pending) return false;
  *msg = MSG{window.handle, MSG_PAINT, 0, 0};
  if (remove) {
    painting = invalid;
    painting_erase = invalid_erase;
    painting_active = true;
    invalid = RECT{0, 0, 0, 0};
    invalid_erase = false;
    paint_pending = false;
  }
  return true;
}

void ClearPaintState() {
  invalid = painting = RECT{0, 0, 0, 0};
  invalid_erase = painting_erase = painting_active = paint_pending = false;
}

bool Immediate() {
  return (window.ex_style & WS_EX_AUTOSECONDARYDC) == 0;
}

}  // namespace

LRESULT DefaultWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == MSG_PAINT) {
    EndPaint(hwnd, BeginPaint(hwnd));
  } else if (message == MSG_ERASEBKGND && IsLive(hwnd)) {
    HDC hdc = wParam != 0 ? static_cast<HDC>(wParam) : GetClientDC(hwnd);
    RECT area = lParam != 0 ? *reinterpret_cast<const RECT*>(lParam) : window.rect;
    FillRectWithPixel(hdc, area, window.background);
    if (wParam == 0) ReleaseDC(hdc);
  }
  return 0;
}

bool WindowStartup(bool manual, const InputEngine* input_engine, char* error, size_t error_size) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    snprintf(error, error_size, "eventfd: %s", strerror(errno));
    return false;
  }
  window = Window{};
  for (Timer& t : timers) t = Timer{};
  ClearPaintState();
  manual_clock = manual;
  manual_now_ns = 0;
  start_ns = ClockNowNs();
  input = input_engine;
  last_pump_ns = MonotonicNs();
  std::lock_guard<std::mutex> lock(queue_mutex);
  queue_head = queue_count = 0;
  quit_pending = overflow_reported = false;
  wake_fd = fd;
  gui_thread = pthread_self();
  accepting = true;
  return true;
}

void WindowShutdown() {
  live_handle.store(0);
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    accepting = false;
    queue_head = queue_count = 0;
    quit_pending = false;
    close(wake_fd);
    wake_fd = -1;
  }
  window = Window{};
  for (Timer& t : timers) t = Timer{};
  ClearPaintState();
  input = nullptr;
}

HWND MainWindow() {
  return live_handle.load();
}

bool QueueIdle() {
  if (paint_pending) return false;
  std::lock_guard<std::mutex> lock(queue_mutex);
  return queue_count == 0 && !quit_pending;
}

int64_t ClockNowNs() {
  return manual_clock ? manual_now_ns : MonotonicNs();
}

bool ManualClock() {
  return manual_clock;
}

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

HWND CreateMainWindowEx(PMAINWINCREATE create, const char* renderer, const void* renderer_attrs,
                        const char* window_name, const char* layer_name) {
  if (wake_fd < 0 || create == nullptr || create->proc == nullptr || window.exists) {
    return HWND_INVALID;
  }
  window = Window{true,
                  false,
                  (create->style & WS_VISIBLE) != 0,
                  next_handle++,
                  create->style,
                  create->ex_style,
                  RECT{create->left, create->top, create->right, create->bottom},
                  create->proc,
                  create->background};
  ClearPaintState();
  live_handle.store(window.handle);
  SendMessage(window.handle, MSG_CREATE, 0, reinterpret_cast<LPARAM>(create));
  return window.handle;
}

BOOL ShowWindow(HWND hwnd, int show) {
  if (!IsLive(hwnd)) return FALSE;
  window.visible = show != 0;
  ClearPaintState();
  if (!window.visible) return TRUE;
  // The whole window at once, before the loop runs: the first frame needs no tick.
  painting = Intersect(window.rect, ScreenRect());
  painting_erase = true;
  painting_active = true;
  SendMessage(hwnd, MSG_PAINT, 0, 0);
  painting_active = false;
  return TRUE;
}

BOOL DestroyMainWindow(HWND hwnd) {
  if (!IsLive(hwnd)) return FALSE;
  KillAllTimers();
  SendMessage(hwnd, MSG_DESTROY, 0, 0);
  live_handle.store(0);
  window.destroyed = true;
  window.visible = false;
  ClearPaintState();
  return TRUE;
}

void MainWindowThreadCleanup(HWND hwnd) {
  if (!window.exists || !window.destroyed || hwnd != window.handle) return;
  RemoveQueued([hwnd](const MSG& m) { return m.hwnd == hwnd; });
  window = Window{};
}

BOOL PeekMessageEx(PMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, BOOL wait, UINT remove) {
  if (msg == nullptr || wake_fd < 0) return FALSE;
  bool looked = false;
  for (;;) {
    if (MonotonicNs() - last_pump_ns >= kPumpIntervalNs) WaitForEvents(0);
    if (!manual_clock) FireDueTimers();
    if (TakeMessage(msg, remove != 0)) return msg->message != MSG_QUIT;
    if (TakePaint(msg, remove != 0)) return TRUE;
    if (ControlStep()) continue;
    if (!wait) {
      if (looked) return FALSE;
      looked = true;
      WaitForEvents(0);
      continue;
    }
    WaitForEvents(SleepLimitMs());
  }
}

BOOL TranslateMessage(PMSG msg) {
  return FALSE;
}

LRESULT DispatchMessage(PMSG msg) {
  if (msg == nullptr || !IsLive(msg->hwnd)) return 0;
  if (msg->message == MSG_TIMER) {
    Timer* t = FindTimer(static_cast<LINT>(msg->wParam));
    if (t != nullptr && t->proc != nullptr) {
      LINT id = t->id;
      if (!t->proc(msg->hwnd, id, static_cast<DWORD>(msg->lParam))) KillTimer(msg->hwnd, id);
      return 0;
    }
  }
  LRESULT result = window.proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  // A procedure that did not paint must not leave its invalid area to a later BeginPaint.
  if (msg->message == MSG_PAINT) painting_active = false;
  return result;
}

int PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (hwnd == 0 || hwnd != live_handle.load()) return -1;
  std::lock_guard<std::mutex> lock(queue_mutex);
  if (!accepting) return -1;
  if (!EnqueueLocked(MSG{hwnd, message, wParam, lParam})) return -2;
  WakeLocked();
  return 0;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!IsLive(hwnd)) return 0;
  return window.proc(hwnd, message, wParam, lParam);
}

int PostQuitMessage(HWND hwnd) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  if (!accepting) return -1;
  quit_pending = true;
  WakeLocked();
  return 0;
}

BOOL SetTimerEx(HWND hwnd, LINT id, DWORD speed, TIMERPROC proc) {
  if (!IsLive(hwnd) || speed == 0) return FALSE;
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

int KillTimer(HWND hwnd, LINT id) {
  Timer* t = FindTimer(id);
  if (!IsLive(hwnd) || t == nullptr) return 0;
  t->used = false;
  RemoveQueued(
      [id](const MSG& m) { return m.message == MSG_TIMER && m.wParam == static_cast<WPARAM>(id); });
  return 1;
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  if (!IsLive(hwnd)) return FALSE;
  RECT area = window.rect;
  if (rect != nullptr) {
    area = RECT{rect->left + window.rect.left, rect->top + window.rect.top,
                rect->right + window.rect.left, rect->bottom + window.rect.top};
  }
  area = Intersect(Intersect(area, window.rect), ScreenRect());
  if (!window.visible || IsEmpty(area)) return TRUE;
  invalid = Union(invalid, area);
  invalid_erase = invalid_erase || erase != 0;
  paint_pending = true;
  return TRUE;
}

HDC BeginPaint(HWND hwnd) {
  if (!IsLive(hwnd)) return HDC_INVALID;
  RECT area = RECT{0, 0, 0, 0};
  bool erase = false;
  if (painting_active) {
    area = painting, erase = painting_erase;
    painting_active = false;
  } else if (paint_pending) {
    area = invalid, erase = invalid_erase;
    invalid = RECT{0, 0, 0, 0};
    invalid_erase = paint_pending = false;
  }
  HDC hdc = OpenWindowDc(window.rect, area, Immediate());
  if (hdc != HDC_INVALID && erase && !IsEmpty(area)) {
    erase_rect = area;
    SendMessage(hwnd, MSG_ERASEBKGND, static_cast<WPARAM>(hdc),
                reinterpret_cast<LPARAM>(&erase_rect));
  }
  return hdc;
}

void EndPaint(HWND hwnd, HDC hdc) {
  CloseWindowDc(hdc);
}

HDC GetClientDC(HWND hwnd) {
  if (!IsLive(hwnd)) return HDC_INVALID;
  return OpenWindowDc(window.rect, window.rect, Immediate());
}

void ScreenToClient(HWND hwnd, int* x, int* y) {
  if (!window.exists || hwnd != window.handle) return;
  if (x != nullptr) *x -= window.rect.left;
  if (y != nullptr) *y -= window.rect.top;
}

BOOL GetClientRect(HWND hwnd, PRECT rect) {
  if (!IsLive(hwnd) || rect == nullptr) return FALSE;
  *rect = RECT{0, 0, window.rect.right - window.rect.left, window.rect.bottom - window.rect.top};
  return TRUE;
}
