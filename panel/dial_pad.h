// The dial pad's state machine: the procedure of the panel's one main window turns keys and
// ticks into the typed number, dial and hang-up requests, the call status and the time-outs.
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

LRESULT MainWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Logs "ResetUIToIdle", sets the status to idle and empties both key buffers. The caller holds
// key_mutex.
void ResetUIToIdle();
