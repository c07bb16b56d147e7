// The panel's in-process tests run kvgui on the headless RGB565 display, without input, on the
// manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "dial_pad.h"
#include "kvgui.h"

inline void StartHeadlessGui(const char* program) {
  setenv("KVGUI_DISPLAY", "headless:rgb565", 1);
  setenv("KVGUI_INPUT", "none", 1);
  setenv("KVGUI_CLOCK", "manual", 1);
  unsetenv("KVGUI_CONTROL");
  const char* argv[] = {program, nullptr};
  ASSERT_EQ(InitGUI(1, argv), 0);
}

// The dial pad's full-screen main window, as the panel makes it; ex_style adds to it (a secondary
// DC for the tests that read the painted screen).
inline HWND CreateDialPadWindow(DWORD ex_style = 0) {
  MAINWINCREATE create = {};
  create.style = WS_VISIBLE;
  create.ex_style = ex_style;
  create.hosting = __mg_hwnd_desktop;
  create.proc = MainWindowProc;
  create.right = g_rcScr.right;
  create.bottom = g_rcScr.bottom;
  return CreateMainWindow(&create);
}
