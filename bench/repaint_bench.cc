// One full repaint of the dial-pad screen through kvgui, counted with callgrind (see
// bench/repaint_callgrind): the erase draws the background and the three field labels, the paint
// draws the banner, the cursor and seven digits, and EndPaint copies the result to the (headless)
// screen. The reference is one plain copy of a whole 480x272 16-bit screen, row by row.
//
//   kvgui_repaint_bench [ROUNDS [box | stretched | PICTURES-DIR]]
//
// box (the default): pictures made in memory at their box sizes, the background at full screen
// size (keyed ones: a flat key-coloured background around a filled shape). stretched: the keyed
// pictures a third larger than their boxes, so that every one is stretched. PICTURES-DIR: the
// directory's main.jpg, number.jpg, floor.jpg, dash.jpg, status_idle.jpg, 0.jpg .. 9.jpg, _.jpg.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kvgui.h"

namespace {

constexpr int kScreenBytes = 480 * 272 * 2;
constexpr RECT kRefreshRect = {0, 10, 480, 272};
constexpr int kDigitX[7] = {0, 50, 100, 150, 240, 290, 390};

enum { kMain, kNumber, kFloor, kDash, kBanner, kCursor, kDigit0, kPictures = kDigit0 + 10 };
BITMAP pictures[kPictures];

alignas(64) uint8_t copy_from[kScreenBytes];
alignas(64) uint8_t copy_to[kScreenBytes];
HWND hwnd = HWND_INVALID;

LRESULT BenchProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == MSG_ERASEBKGND) {
    HDC hdc = static_cast<HDC>(wParam);
    RECT rect = *reinterpret_cast<const RECT*>(lParam);
    ScreenToClient(window, &rect.left, &rect.top);
    ScreenToClient(window, &rect.right, &rect.bottom);
    IncludeClipRect(hdc, &rect);
    FillBoxWithBitmap(hdc, 0, 0, rect.right - rect.left, rect.bottom - rect.top, &pictures[kMain]);
    FillBoxWithBitmap(hdc, 190, 105, 48, 48, &pictures[kNumber]);
    FillBoxWithBitmap(hdc, 330, 105, 48, 48, &pictures[kFloor]);
    FillBoxWithBitmap(hdc, 430, 105, 48, 48, &pictures[kDash]);
    return 0;
  }
  if (message == MSG_PAINT) {
    HDC hdc = BeginPaint(window);
    FillBoxWithBitmap(hdc, 0, 10, 480, 55, &pictures[kBanner]);
    FillBoxWithBitmap(hdc, kDigitX[6], 100, 40, 55, &pictures[kCursor]);
    for (int i = 0; i < 6; ++i) {
      FillBoxWithBitmap(hdc, kDigitX[i], 100, 40, 55, &pictures[kDigit0 + i + 1]);
    }
    // The eighth box: a digit drawn over the cursor's slot, as the busiest screen has.
    FillBoxWithBitmap(hdc, kDigitX[6], 100, 40, 55, &pictures[kDigit0 + 9]);
    EndPaint(window, hdc);
    return 0;
  }
  return DefaultMainWinProc(window, message, wParam, lParam);
}

void Repaint() {
  InvalidateRect(hwnd, &kRefreshRect, TRUE);
  MSG msg;
  while (PeekMessageEx(&msg, hwnd, 0, 0, FALSE, PM_REMOVE)) DispatchMessage(&msg);
}

// The background: a colour gradient. A keyed picture: key-coloured background around a filled
// ellipse of ink.
BITMAP MakePicture(int width, int height, bool keyed, RGB ink) {
  gal_pixel key = RGB2Pixel(HDC_SCREEN, 0, 40, 90);
  gal_pixel fill = RGB2Pixel(HDC_SCREEN, ink.r, ink.g, ink.b);
  BITMAP bmp = {keyed ? BMP_TYPE_COLORKEY : BMP_TYPE_NORMAL,
                2,
                key,
                width,
                height,
                width * 2,
                static_cast<uint8_t*>(malloc(static_cast<size_t>(width) * height * 2))};
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint16_t*>(bmp.bits + y * bmp.pitch);
    for (int x = 0; x < width; ++x) {
      int dx = 2 * x - width, dy = 2 * y - height;
      bool ink_here = dx * dx * height * height + dy * dy * width * width <
                      width * width * height * height * 6 / 10;
      gal_pixel p =
          keyed ? (ink_here ? fill : key)
                : RGB2Pixel(HDC_SCREEN, static_cast<uint8_t>(x), static_cast<uint8_t>(y), 90);
      row[x] = static_cast<uint16_t>(p);
    }
  }
  return bmp;
}

bool LoadPictures(const char* dir) {
  static const char* kNames[kPictures] = {"main", "number", "floor", "dash", "status_idle", "_",
                                          "0",    "1",      "2",     "3",    "4",           "5",
                                          "6",    "7",      "8",     "9"};
  for (int i = 0; i < kPictures; ++i) {
    std::string path = std::string(dir) + "/" + kNames[i] + ".jpg";
    if (LoadBitmapFromFile(HDC_SCREEN, &pictures[i], path.c_str()) != 0) return false;
    if (i != kMain) {
      pictures[i].type = BMP_TYPE_COLORKEY;
      pictures[i].color_key = GetPixelInBitmapEx(&pictures[i], 0, 0, nullptr);
    }
  }
  return true;
}

}  // namespace

// The two measured functions, named for callgrind's --toggle-collect.
extern "C" __attribute__((noinline)) void kvgui_bench_repaint() {
  Repaint();
}

// Row by row, as a display copy goes (a framebuffer's rows may be longer than the screen's). One
// memcpy of the whole block would use "rep movsb", which callgrind counts once per byte.
extern "C" __attribute__((noinline)) void kvgui_bench_copy() {
  for (int y = 0; y < 272; ++y) memcpy(copy_to + y * 960, copy_from + y * 960, 960);
  __asm__ __volatile__("" : : "r"(copy_to) : "memory");
}

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 10;
  setenv("KVGUI_DISPLAY", "headless", 1);
  setenv("KVGUI_INPUT", "none", 1);
  setenv("KVGUI_CLOCK", "manual", 1);
  unsetenv("KVGUI_CONTROL");
  const char* gui_argv[] = {argv[0], nullptr};
  if (InitGUI(1, gui_argv) != 0) return 1;
  const char* set = argc > 2 ? argv[2] : "box";
  if (strcmp(set, "box") == 0 || strcmp(set, "stretched") == 0) {
    int scale = strcmp(set, "box") == 0 ? 3 : 4;  // in thirds
    const RGB white = {255, 255, 255, 0};
    pictures[kMain] = MakePicture(480, 272, false, white);
    for (int i : {kNumber, kFloor, kDash})
      pictures[i] = MakePicture(16 * scale, 16 * scale, true, white);
    pictures[kBanner] = MakePicture(160 * scale, 55 * scale / 3, true, RGB{255, 200, 0, 0});
    for (int i = kCursor; i < kPictures; ++i) {
      pictures[i] = MakePicture(40 * scale / 3, 55 * scale / 3, true, white);
    }
  } else if (!LoadPictures(set)) {
    return 1;
  }
  MAINWINCREATE create = {};
  create.style = WS_VISIBLE;
  create.ex_style = WS_EX_AUTOSECONDARYDC;
  create.caption = "bench";
  create.hosting = __mg_hwnd_desktop;
  create.proc = BenchProc;
  create.right = g_rcScr.right;
  create.bottom = g_rcScr.bottom;
  create.background = SysPixelIndex[15];
  hwnd = CreateMainWindow(&create);
  if (hwnd == HWND_INVALID) return 1;
  ShowWindow(hwnd, SW_SHOWNORMAL);
  // Warm-up outside the measured functions: lazy symbol binding and first-touch costs.
  Repaint();
  memcpy(copy_to, copy_from, 960);
  for (int i = 0; i < rounds; ++i) {
    kvgui_bench_repaint();
    kvgui_bench_copy();
  }
  printf("%d repaints and %d screen copies\n", rounds, rounds);
  DestroyMainWindow(hwnd);
  MainWindowThreadCleanup(hwnd);
  for (BITMAP& b : pictures) UnloadBitmap(&b);
  TerminateGUI(0);
  return 0;
}
