// The panel's one main window: its procedure is the whole dial pad.
#pragma once

#include <cstdint>

#include "kvgui.h"
#include "screen_layout.h"

// The 0.5 s tick that blinks the cursor and runs the time-outs.
constexpr LINT kTickTimerId = 100;
constexpr DWORD kTickTimerSpeed = 50;  // in 10 ms units

inline constexpr char kResetSequence[] = "7305581149";
static_assert(sizeof kResetSequence - 1 == PanelLayout[LAYOUT_RESET_LENGTH]);
inline constexpr char kFactoryResetCommand[] = "/mnt/nand1-2/tormel/sbin/default.sh &";
// "0" alone dials this short number.
inline constexpr char kShortNumber[] = "00011";

// Ticks counted by both time-outs: idle input is cleared at the 30th, no answer at the 10th.
extern int32_t timeout_ticks;

LRESULT MainWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Empty both key buffers. The caller holds key_mutex.
void ClearKeyBuffers();
// Logs "ResetUIToIdle", sets the status to idle and empties both key buffers. The caller holds
// key_mutex.
void ResetUIToIdle();
