/*
 * A window procedure that keeps the 0.5 s tick running and invalidates refresh_rect on each tick,
 * so only the background and labels are redrawn; keys and pointer messages go to default
 * processing.
 */
#include "main_window.h"

#include "painter.h"

LRESULT MainWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case MSG_CREATE:
      SetTimerEx(hwnd, kTickTimerId, kTickTimerSpeed, nullptr);
      break;
    case MSG_TIMER:
      InvalidateRect(hwnd, &refresh_rect, TRUE);
      break;
    case MSG_ERASEBKGND:
      return EraseBackground(hwnd, wParam, lParam);
    case MSG_PAINT: {
      HDC hdc = BeginPaint(hwnd);
      EndPaint(hwnd, hdc);
      return 0;
    }
    case MSG_CLOSE:
      KillTimer(hwnd, kTickTimerId);
      DestroyMainWindow(hwnd);
      PostQuitMessage(hwnd);
      return 0;
    default:
      break;
  }
  return DefaultMainWinProc(hwnd, message, wParam, lParam);
}
