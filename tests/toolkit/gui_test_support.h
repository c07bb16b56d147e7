// Helpers for the kvgui tests: a fixture that starts kvgui headless with a manual clock, a window
// procedure that records what it receives, the control FIFO, JPEG fixtures and PNG read-back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core.h"
#include "kvgui.h"
#include "pictures.h"

// A fresh directory under TMPDIR (or /tmp), removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> Entries() const;  // sorted

 private:
  std::string path_;
};

// A screen pixel's colour, unpacked from the format's bit layout independently of the toolkit.
Rgb8 Unpack(kvgui::PixelFormat format, uint32_t pixel);
// The pixel at x, y of the headless display (what was presented, not the frame).
uint32_t ScreenPixel(int x, int y);

// A bitmap in the screen's format whose pixel x, y is pixel(x, y); free it with UnloadBitmap.
BITMAP MakeBitmap(int width, int height, const std::function<uint32_t(int, int)>& pixel);

bool ReadFile(const std::string& path, std::string* content);
bool WriteFile(const std::string& path, const std::string& content);

std::vector<std::string> Lines(const std::string& text);

// What the recording window procedure saw. kPainted marks BeginPaint having returned inside
// MSG_PAINT, so an erase logged before it ran before the painting.
constexpr UINT kPainted = 0x7001;
struct Event {
  UINT message;
  WPARAM wParam;
  RECT rect;  // MSG_ERASEBKGND: the rectangle lParam points to
};
extern std::vector<Event> events;
// Optional behaviour of the recording procedure, reset before each test. on_message runs after
// the message is recorded; painter draws between BeginPaint and EndPaint; eraser replaces the
// default erase.
extern std::function<void(HWND, UINT, WPARAM)> on_message;
extern std::function<void(HWND, HDC)> painter;
extern std::function<void(HWND, HDC, const RECT*)> eraser;
LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
std::vector<UINT> Messages();  // the messages of events, in order

class GuiTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts kvgui on the headless display (display is the whole KVGUI_DISPLAY value), without
  // input, with the manual clock, and with a control FIFO in the scratch directory when fifo.
  void Start(const char* display = "headless", bool fifo = false);
  HWND Create(DWORD ex_style = WS_EX_AUTOSECONDARYDC, gal_pixel background = 0);
  // Writes text to the control FIFO with a writer of its own, closed again afterwards.
  void Control(const std::string& text);
  // Dispatches messages until nothing is left to do.
  void RunUntilIdle();
  // Dispatches until the quit message; false if it never came (the alarm ends a hang).
  void RunUntilQuit();
  std::string fifo_path() const { return dir_.Path("control"); }

  TempDir dir_;
  HWND hwnd_ = HWND_INVALID;
  bool started_ = false;
};
