// The reference for kv610ui's start-up and memory (bench/panel_bench.cc): the least a kvgui
// program does to put a frame on the screen. It starts the GUI layer, makes one full-screen main
// window painted off screen like the panel's, loads no pictures, reads no configuration and starts
// no thread; ShowWindow paints the first frame, then the loop runs until "close".
#include "kvgui.h"

namespace {

constexpr int kLightWhite = 15;

LRESULT ReferenceProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == MSG_CLOSE) {
    DestroyMainWindow(hwnd);
    PostQuitMessage(hwnd);
    return 0;
  }
  return DefaultMainWinProc(hwnd, message, wParam, lParam);
}

}  // namespace

int main(int argc, const char* argv[]) {
  if (InitGUI(argc, argv) != 0) return 1;
  MAINWINCREATE create = {};
  create.style = WS_VISIBLE;
  create.ex_style = WS_EX_AUTOSECONDARYDC;
  create.caption = "reference";
  create.hosting = __mg_hwnd_desktop;
  create.proc = ReferenceProc;
  create.right = g_rcScr.right;
  create.bottom = g_rcScr.bottom;
  create.background = SysPixelIndex[kLightWhite];
  HWND hwnd = CreateMainWindow(&create);
  if (hwnd == HWND_INVALID) {
    TerminateGUI(1);
    return 1;
  }
  ShowWindow(hwnd, SW_SHOWNORMAL);
  MSG msg;
  while (GetMessage(&msg, hwnd)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  MainWindowThreadCleanup(hwnd);
  TerminateGUI(0);
  return 0;
}
