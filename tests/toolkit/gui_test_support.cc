/*
 * Supplies the shared fixture and helpers for the kvgui tests. GuiTest::SetUp clears the recorded
 * events and hooks and points kvgui at the headless display, no input and the manual clock; Start
 * then calls InitGUI, Create makes the main window with RecordingProc, and TearDown destroys it
 * and terminates kvgui. RecordingProc appends each message to the global events vector before
 * calling the per-test hooks, so tests read message order back through Messages. Control writes
 * command text into the FIFO inside the fixture's TempDir, and RunUntilIdle or RunUntilQuit
 * dispatch what follows. The pixel helpers use the screen's current bytes per pixel, so they need
 * kvgui started.
 */
#include "gui_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Shared by the recording procedure and the tests; SetUp clears them all before each test.
std::vector<Event> events;
std::function<void(HWND, UINT, WPARAM)> on_message;
std::function<void(HWND, HDC)> painter;
std::function<void(HWND, HDC, const RECT*)> eraser;

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/kvgui_XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy; if it fails
  // path_ stays empty and the destructor removes nothing.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // FTW_DEPTH visits a directory's contents before the directory, so remove finds it empty;
  // FTW_PHYS removes symbolic links instead of following them; 16 caps the directories nftw keeps
  // open.
  nftw(
      path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  DIR* d = opendir(path_.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    // "." and ".." are dropped, and the sort below makes the result independent of readdir's
    // order.
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Rgb8 Unpack(kvgui::PixelFormat format, uint32_t p) {
  // Fields are scaled to 0..255 and rounded: a 5-bit 31 becomes 255, and 16 becomes 131.6, rounded
  // to 132.
  auto widen5 = [](uint32_t v) { return static_cast<int>(v * 255.0 / 31 + 0.5); };
  auto widen6 = [](uint32_t v) { return static_cast<int>(v * 255.0 / 63 + 0.5); };
  switch (format) {
    case kvgui::PixelFormat::kRGB565:
      return {widen5(p >> 11 & 31), widen6(p >> 5 & 63), widen5(p & 31)};
    case kvgui::PixelFormat::kBGR565:
      return {widen5(p & 31), widen6(p >> 5 & 63), widen5(p >> 11 & 31)};
    case kvgui::PixelFormat::kXRGB8888:
      return {static_cast<int>(p >> 16 & 255), static_cast<int>(p >> 8 & 255),
              static_cast<int>(p & 255)};
    case kvgui::PixelFormat::kXBGR8888:
      return {static_cast<int>(p & 255), static_cast<int>(p >> 8 & 255),
              static_cast<int>(p >> 16 & 255)};
  }
  return {};
}

uint32_t ScreenPixel(int x, int y) {
  int pitch = 0;
  const uint8_t* pixels = kvgui::HeadlessScreen(&pitch);
  // Rows are stepped by the pitch HeadlessScreen reports; x and y must lie on the screen, as
  // nothing here checks them.
  const uint8_t* row = pixels + y * pitch;
  if (kvgui::screen.bytes_per_pixel == 2) return reinterpret_cast<const uint16_t*>(row)[x];
  return reinterpret_cast<const uint32_t*>(row)[x];
}

BITMAP MakeBitmap(int width, int height, const std::function<uint32_t(int, int)>& pixel) {
  int bpp = kvgui::screen.bytes_per_pixel;
  // Rows are packed with no padding, pitch = width * bpp; the pixel size is the screen's at call
  // time, so Start must have run.
  BITMAP bmp = {BMP_TYPE_NORMAL, static_cast<uint8_t>(bpp), 0, width, height, width * bpp, nullptr};
  bmp.bits = static_cast<uint8_t*>(malloc(static_cast<size_t>(bmp.pitch) * height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* row = bmp.bits + y * bmp.pitch;
      if (bpp == 2) {
        reinterpret_cast<uint16_t*>(row)[x] = static_cast<uint16_t>(pixel(x, y));
      } else {
        reinterpret_cast<uint32_t*>(row)[x] = pixel(x, y);
      }
    }
  }
  return bmp;
}

bool ReadFile(const std::string& path, std::string* content) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  // content is cleared only once the file opened, so a path that cannot be opened leaves it
  // unchanged.
  content->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) content->append(buf, n);
  fclose(f);
  return true;
}

bool WriteFile(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
  // fclose runs first, so the file is closed even after a short write, and a failed flush also
  // makes the result false.
  return fclose(f) == 0 && ok;
}

// A final newline adds no empty line but a blank inner line does: "a\n\nb\n" gives "a", "", "b";
// empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Event event = {message, wParam, {0, 0, 0, 0}};
  if (message == MSG_ERASEBKGND && lParam != 0) event.rect = *reinterpret_cast<const RECT*>(lParam);
  events.push_back(event);
  // The hook runs after recording, so it sees its own message already in events.
  if (on_message) on_message(hwnd, message, wParam);
  if (message == MSG_PAINT) {
    HDC hdc = BeginPaint(hwnd);
    // The paint DC is stored as wParam so a test can match it against the DC the erase received.
    events.push_back(Event{kPainted, static_cast<WPARAM>(hdc), {0, 0, 0, 0}});
    if (painter) painter(hwnd, hdc);
    EndPaint(hwnd, hdc);
    return 0;
  }
  // With an eraser set, the default erase is skipped and the message is answered here.
  if (message == MSG_ERASEBKGND && eraser) {
    eraser(hwnd, static_cast<HDC>(wParam), reinterpret_cast<const RECT*>(lParam));
    return 0;
  }
  return DefaultMainWinProc(hwnd, message, wParam, lParam);
}

std::vector<UINT> Messages() {
  std::vector<UINT> messages;
  for (const Event& e : events) messages.push_back(e.message);
  return messages;
}

void GuiTest::SetUp() {
  // A loop that never ends kills the test instead of the whole run.
  alarm(60);
  events.clear();
  on_message = nullptr;
  painter = nullptr;
  eraser = nullptr;
  // Defaults for every test; Start replaces the display, and KVGUI_CONTROL stays unset unless
  // Start is asked for the FIFO.
  setenv("KVGUI_DISPLAY", "headless", 1);
  setenv("KVGUI_INPUT", "none", 1);
  setenv("KVGUI_CLOCK", "manual", 1);
  unsetenv("KVGUI_CONTROL");
}

void GuiTest::TearDown() {
  // Tests that shut down on their own clear started_ and hwnd_ first, so nothing is torn down
  // twice.
  if (started_) {
    if (hwnd_ != HWND_INVALID) {
      DestroyMainWindow(hwnd_);
      MainWindowThreadCleanup(hwnd_);
    }
    TerminateGUI(0);
  }
  alarm(0);
}

void GuiTest::Start(const char* display, bool fifo) {
  setenv("KVGUI_DISPLAY", display, 1);
  if (fifo) setenv("KVGUI_CONTROL", fifo_path().c_str(), 1);
  const char* argv[] = {"toolkit_tests", nullptr};
  ASSERT_EQ(0, InitGUI(1, argv));
  started_ = true;
}

HWND GuiTest::Create(DWORD ex_style, gal_pixel background) {
  MAINWINCREATE create = {};
  create.style = WS_VISIBLE;
  create.ex_style = ex_style;
  create.caption = "test";
  create.hosting = __mg_hwnd_desktop;
  create.proc = RecordingProc;
  create.right = g_rcScr.right;
  create.bottom = g_rcScr.bottom;
  create.background = background;
  hwnd_ = CreateMainWindow(&create);
  return hwnd_;
}

void GuiTest::Control(const std::string& text) {
  // With O_NONBLOCK, opening a FIFO for writing fails with ENXIO if no reader has it open, instead
  // of blocking, so a missing reader fails the assertion at once.
  int fd = open(fifo_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
  close(fd);
}

void GuiTest::RunUntilIdle() {
  MSG msg;
  // PeekMessageEx does not wait, so the loop stops as soon as nothing is ready.
  while (PeekMessageEx(&msg, hwnd_, 0, 0, FALSE, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
}

void GuiTest::RunUntilQuit() {
  MSG msg;
  while (GetMessage(&msg, hwnd_)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
}
