// The main window's life, the message loop that waits for the queue, input and the control FIFO,
// and invalidation and painting.
#include <poll.h>

#include <atomic>

#include "core.h"

namespace kvgui {
namespace {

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

Window window;
// Each window gets a fresh handle, so that messages left over for an older one are never
// delivered to a newer one.
HWND next_handle = 0x100;
// The handle PostMessage accepts from any thread; 0 when there is no live window.
std::atomic<HWND> live_handle{0};

// Painting (GUI thread). invalid collects InvalidateRect calls until the MSG_PAINT that takes
// them; painting is what the MSG_PAINT being handled must draw, which BeginPaint takes.
RECT invalid;
bool invalid_erase = false;
bool paint_pending = false;
RECT painting;
bool painting_erase = false;
bool painting_active = false;
RECT erase_rect;  // MSG_ERASEBKGND's lParam points here

const InputEngine* input = nullptr;
int64_t last_pump_ns = 0;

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
  fds[count++] = pollfd{WakeFd(), POLLIN, 0};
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
  if (fds[0].revents != 0) DrainWake();
  if (input != nullptr && (input_index < 0 || fds[input_index].revents != 0)) input->pump(kSink);
  if (control_index >= 0 && fds[control_index].revents != 0) ControlRead();
}

bool TakeMessage(PMSG msg, bool remove) {
  if (!TakeQueued(msg, remove, window.handle)) return false;
  if (remove && msg->message == MSG_TIMER && msg->hwnd == window.handle) {
    TimerTickTaken(msg->wParam);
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
  } else if (message == MSG_ERASEBKGND && IsLiveWindow(hwnd)) {
    HDC hdc = wParam != 0 ? static_cast<HDC>(wParam) : GetClientDC(hwnd);
    RECT area = lParam != 0 ? *reinterpret_cast<const RECT*>(lParam) : window.rect;
    FillRectWithPixel(hdc, area, window.background);
    if (wParam == 0) ReleaseDC(hdc);
  }
  return 0;
}

bool WindowStartup(bool manual, const InputEngine* input_engine, char* error, size_t error_size) {
  if (!QueueStartup(error, error_size)) return false;
  window = Window{};
  TimersStartup(manual);
  ClearPaintState();
  input = input_engine;
  last_pump_ns = MonotonicNs();
  return true;
}

void WindowShutdown() {
  live_handle.store(0);
  QueueShutdown();
  window = Window{};
  TimersShutdown();
  ClearPaintState();
  input = nullptr;
}

HWND MainWindow() {
  return live_handle.load();
}

HWND WindowHandle() {
  return window.handle;
}

bool IsLiveWindow(HWND hwnd) {
  return window.exists && !window.destroyed && hwnd == window.handle && hwnd != 0;
}

bool QueueIdle() {
  if (paint_pending) return false;
  return QueueEmpty();
}

}  // namespace kvgui

using namespace kvgui;

HWND CreateMainWindowEx(PMAINWINCREATE create, const char* renderer, const void* renderer_attrs,
                        const char* window_name, const char* layer_name) {
  if (WakeFd() < 0 || create == nullptr || create->proc == nullptr || window.exists) {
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
  if (!IsLiveWindow(hwnd)) return FALSE;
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
  if (!IsLiveWindow(hwnd)) return FALSE;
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
  RemoveQueued([](const MSG& m,
                  const void* context) { return m.hwnd == *static_cast<const HWND*>(context); },
               &hwnd);
  window = Window{};
}

BOOL PeekMessageEx(PMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, BOOL wait, UINT remove) {
  if (msg == nullptr || WakeFd() < 0) return FALSE;
  bool looked = false;
  for (;;) {
    if (MonotonicNs() - last_pump_ns >= kPumpIntervalNs) WaitForEvents(0);
    if (!ManualClock()) FireDueTimers();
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
  if (msg == nullptr || !IsLiveWindow(msg->hwnd)) return 0;
  if (msg->message == MSG_TIMER && RunTimerProc(*msg)) return 0;
  LRESULT result = window.proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  // A procedure that did not paint must not leave its invalid area to a later BeginPaint.
  if (msg->message == MSG_PAINT) painting_active = false;
  return result;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!IsLiveWindow(hwnd)) return 0;
  return window.proc(hwnd, message, wParam, lParam);
}

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  if (!IsLiveWindow(hwnd)) return FALSE;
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
  if (!IsLiveWindow(hwnd)) return HDC_INVALID;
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
  if (!IsLiveWindow(hwnd)) return HDC_INVALID;
  return OpenWindowDc(window.rect, window.rect, Immediate());
}

void ScreenToClient(HWND hwnd, int* x, int* y) {
  if (!window.exists || hwnd != window.handle) return;
  if (x != nullptr) *x -= window.rect.left;
  if (y != nullptr) *y -= window.rect.top;
}

BOOL GetClientRect(HWND hwnd, PRECT rect) {
  if (!IsLiveWindow(hwnd) || rect == nullptr) return FALSE;
  *rect = RECT{0, 0, window.rect.right - window.rect.left, window.rect.bottom - window.rect.top};
  return TRUE;
}
