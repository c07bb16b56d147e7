// The panel's one main window: its procedure is the whole dial pad.
#pragma once

#include "kvgui.h"

// The 0.5 s tick that blinks the cursor and runs the time-outs.
constexpr LINT kTickTimerId = 100;
constexpr DWORD kTickTimerSpeed = 50;  // in 10 ms units

LRESULT MainWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
