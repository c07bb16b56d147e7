// kv610ui: the door station's dial pad. No options of its own; the arguments go to the GUI layer.
// Exit status: 0 after an orderly shutdown, 1 when the GUI or the receiver thread cannot start,
// -1 when the window or a picture cannot be made.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "call_link.h"
#include "dial_pad.h"
#include "image_set.h"
#include "kvgui.h"
#include "layout_config.h"
#include "panel_state.h"
#include "small_stack.h"

namespace {

constexpr int kLightWhite = 15;

int PanelMain(int, const char**) {
  pthread_t receiver;
  ipc_stop = 0;
  if (StartSmallStackThread(&receiver, IpcReceiverThread, nullptr) != 0) {
    puts("Create pthread error!");
    exit(1);
  }

  LoadLayoutConfig(kLayoutConfigPath);

  MAINWINCREATE create = {};
  create.style = WS_VISIBLE;
  create.ex_style = WS_EX_AUTOSECONDARYDC;
  create.caption = "kv610ui";
  create.menu = 0;
  create.cursor = 0;
  create.icon = 0;
  create.hosting = __mg_hwnd_desktop;
  create.proc = MainWindowProc;
  create.left = 0;
  create.top = 0;
  create.right = g_rcScr.right;
  create.bottom = g_rcScr.bottom;
  create.background = SysPixelIndex[kLightWhite];
  create.add_data = 0;
  create.reserved = 0;
  HWND hwnd = CreateMainWindow(&create);
  if (hwnd == HWND_INVALID) return -1;

  if (LoadImageSet() != 0) return -1;

  // Pure yellow is the screen's source colour key.
  RGB yellow = {255, 255, 0, 0};
  gal_pixel key;
  RGB2Pixels(HDC_SCREEN, &yellow, &key, 1);
  SetMemDCColorKey(HDC_SCREEN, MEMDC_FLAG_SRCCOLORKEY | MEMDC_FLAG_RLEACCEL, key);

  ShowWindow(hwnd, SW_SHOWNORMAL);

  MSG msg;
  while (GetMessage(&msg, hwnd)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }

  MainWindowThreadCleanup(hwnd);
  UnloadImageSet();
  StopIpcReceiver();
  pthread_join(receiver, nullptr);
  return 0;
}

}  // namespace

int main(int argc, const char* argv[]) {
  // Every log line reaches a pipe or file as soon as it is complete.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (InitGUI(argc, argv) != 0) return 1;
  int result = PanelMain(argc, argv);
  // No client socket file stays in /tmp. After a failed start the receiver still runs: it binds
  // none again.
  RetireIpcClientFile();
  TerminateGUI(result);
  return result;
}
