// kvgui: the panel's small GUI layer. One full-screen main window with its procedure, a message
// queue and loop, timers, painting through an off-screen buffer, and bitmaps decoded from JPEG.
// The display and input engines are chosen at InitGUI from the environment:
//   KVGUI_DISPLAY = fbdev[:DEVICE] (default /dev/fb0) | sdl[:SCALE] | term[:TTY] |
//                   headless[:FORMAT] (FORMAT: rgb565 by default, bgr565, xrgb8888 or xbgr8888)
//   KVGUI_INPUT   = evdev[:DEVICE] (default with fbdev) | sdl (default with sdl) |
//                   term (default with term) | none (default with headless)
//   KVGUI_CLOCK   = real (default) | manual (timers fire only through "advance")
//   KVGUI_CONTROL = path of a control FIFO: "key C", "advance MS", "snap PATH", "close"
//                   (each line ends with a newline; created with mode 0600 when missing)
// Everything here runs on the one GUI thread unless said otherwise.
#pragma once

#include <cstdint>

typedef int BOOL;
#define TRUE 1
#define FALSE 0

typedef unsigned int UINT;
typedef uint32_t DWORD;
typedef intptr_t LINT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t HWND;
typedef uintptr_t HDC;
typedef uintptr_t HMENU;
typedef uintptr_t HCURSOR;
typedef uintptr_t HICON;
// A pixel value in the screen's own format (RGB565, BGR565, XRGB8888 or XBGR8888).
typedef uint32_t gal_pixel;

#define HWND_INVALID (static_cast<HWND>(-1))
#define HDC_SCREEN (static_cast<HDC>(0))
#define HDC_INVALID (static_cast<HDC>(-1))  // no DC could be had; drawing on it does nothing

struct RECT {
  int left, top, right, bottom;
};
typedef RECT* PRECT;

struct RGB {
  uint8_t r, g, b, a;
};

typedef LRESULT (*WNDPROC)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
typedef BOOL (*TIMERPROC)(HWND hwnd, LINT id, DWORD tick_count);

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
typedef MSG* PMSG;

// Messages. Key messages carry the key's character code in wParam ('0'..'9', '*', '#', ...).
enum : UINT {
  MSG_LBUTTONDOWN = 1,
  MSG_LBUTTONUP = 2,
  MSG_RBUTTONDOWN = 5,
  MSG_RBUTTONUP = 6,
  MSG_KEYDOWN = 16,
  MSG_KEYUP = 18,
  MSG_SYSKEYDOWN = 19,
  MSG_KEYLONGPRESS = 22,
  MSG_KEYALWAYSPRESS = 23,
  MSG_CREATE = 96,
  MSG_DESTROY = 97,
  MSG_CLOSE = 102,
  MSG_QUIT = 120,
  MSG_ERASEBKGND = 176,  // wParam: paint DC or 0; lParam: const RECT* in screen coordinates or 0
  MSG_PAINT = 177,
  MSG_TIMER = 324,  // wParam: timer id
};

// Window styles and the show command.
constexpr DWORD WS_VISIBLE = 0x08000000;
constexpr DWORD WS_EX_AUTOSECONDARYDC = 0x00001000;  // paint off screen, one copy at EndPaint
constexpr int SW_SHOWNORMAL = 0x0100;
constexpr UINT PM_REMOVE = 1;

// Bitmap types and DC colour-key flags.
constexpr uint8_t BMP_TYPE_NORMAL = 0x00;
constexpr uint8_t BMP_TYPE_COLORKEY = 0x10;
constexpr DWORD MEMDC_FLAG_SRCCOLORKEY = 0x1000;
constexpr DWORD MEMDC_FLAG_RLEACCEL = 0x4000;

// The creation record of a main window, fields in this order.
struct MAINWINCREATE {
  DWORD style;
  DWORD ex_style;
  const char* caption;
  HMENU menu;
  HCURSOR cursor;
  HICON icon;
  HWND hosting;
  WNDPROC proc;
  int left, top, right, bottom;
  gal_pixel background;
  DWORD add_data;
  DWORD reserved;
};
typedef MAINWINCREATE* PMAINWINCREATE;

// A decoded picture in the screen's pixel format.
struct BITMAP {
  uint8_t type;             // BMP_TYPE_NORMAL, or BMP_TYPE_COLORKEY to leave out color_key
  uint8_t bytes_per_pixel;  // 2 or 4, as the screen
  gal_pixel color_key;
  int width, height;
  int pitch;  // bytes per row
  uint8_t* bits;
};
typedef BITMAP* PBITMAP;

// Data the panel reads.
extern RECT g_rcScr;               // the screen: 0, 0, width, height
extern gal_pixel SysPixelIndex[];  // system colours; entry 15 is light white
extern HWND __mg_hwnd_desktop;     // host of main windows
extern WNDPROC __mg_def_proc[];    // entry 0: DefaultMainWinProc
#define DefaultMainWinProc (__mg_def_proc[0])

// Start and end. InitGUI returns 0 when the display and input engines run, else prints one line
// naming the engine and the reason on stderr and returns non-zero.
int InitGUI(int argc, const char* argv[]);
void TerminateGUI(int result);

// Main window. CreateMainWindowEx delivers MSG_CREATE before it returns; HWND_INVALID on failure.
HWND CreateMainWindowEx(PMAINWINCREATE create, const char* renderer, const void* renderer_attrs,
                        const char* window_name, const char* layer_name);
#define CreateMainWindow(create) CreateMainWindowEx((create), nullptr, nullptr, nullptr, nullptr)
BOOL ShowWindow(HWND hwnd, int show);  // paints the whole window once (erase, then paint)
BOOL DestroyMainWindow(HWND hwnd);
void MainWindowThreadCleanup(HWND hwnd);

// Message loop. PeekMessageEx with wait TRUE blocks until a message is there; it returns FALSE
// for MSG_QUIT. Paint messages come once nothing else is queued.
BOOL PeekMessageEx(PMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, BOOL wait, UINT remove);
#define GetMessage(msg, hwnd) PeekMessageEx((msg), (hwnd), 0, 0, TRUE, PM_REMOVE)
BOOL TranslateMessage(PMSG msg);
LRESULT DispatchMessage(PMSG msg);
// Any thread. 0 when queued; non-zero when the window is gone or the queue is full (dropped).
int PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
int PostQuitMessage(HWND hwnd);

// Timers in 10 ms units, delivering MSG_TIMER with the id in wParam.
BOOL SetTimerEx(HWND hwnd, LINT id, DWORD speed, TIMERPROC proc);
int KillTimer(HWND hwnd, LINT id);

// Painting. InvalidateRect merges repeated invalidations; with erase, BeginPaint sends
// MSG_ERASEBKGND (paint DC, the invalid rectangle) before the paint handler draws.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
HDC BeginPaint(HWND hwnd);
void EndPaint(HWND hwnd, HDC hdc);
HDC GetClientDC(HWND hwnd);
void ReleaseDC(HDC hdc);
void ScreenToClient(HWND hwnd, int* x, int* y);
void IncludeClipRect(HDC hdc, const RECT* rect);
BOOL GetClientRect(HWND hwnd, PRECT rect);

// Colours and bitmaps.
gal_pixel RGB2Pixel(HDC hdc, uint8_t r, uint8_t g, uint8_t b);
void RGB2Pixels(HDC hdc, const RGB* rgbs, gal_pixel* pixels, int count);
BOOL SetMemDCColorKey(HDC hdc, DWORD flags, gal_pixel color_key);
// 0 when loaded; a missing, corrupt or truncated JPEG is a non-zero result, never an exit.
int LoadBitmapFromFile(HDC hdc, PBITMAP bitmap, const char* path);
gal_pixel GetPixelInBitmapEx(const BITMAP* bitmap, int x, int y, uint8_t* alpha);
void UnloadBitmap(PBITMAP bitmap);
// Stretches bitmap into the box; with BMP_TYPE_COLORKEY, pixels equal to its key are left out.
BOOL FillBoxWithBitmap(HDC hdc, int x, int y, int w, int h, const BITMAP* bitmap);
