/*
 * The dial pad's window procedure. Keys go through HandleKey, which under key_mutex edits the
 * typed number and the reset buffer or sends dial and hang-up requests over the call link. The 0.5
 * s timer goes through HandleTick, which runs the blink and both time-outs. Both change ui_status
 * and the key buffers that the receiver thread also writes, then invalidate refresh_rect so
 * PaintDialPad redraws from that state.
 */
#include "dial_pad.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "call_link.h"
#include "painter.h"
#include "panel_state.h"
#include "screen_layout.h"

namespace {

// Room for 31 characters and the NUL: HandleKey empties Key_text before an append would pass it.
constexpr int kMostTyped = kKeyBufferSize - 1;
// At 0.5 s a tick, 30 ticks are 15 s of idle input and 10 ticks are 5 s of the no-answer screen.
constexpr int kIdleTimeoutTicks = 29;     // cleared on the tick that makes it 30
constexpr int kNoAnswerTimeoutTicks = 9;  // back to idle on the tick that makes it 10

void Refresh(HWND hwnd) {
  InvalidateRect(hwnd, &refresh_rect, TRUE);
}

// Needs room for one more character and its NUL; both callers empty a full buffer first.
void Append(char* buffer, char c) {
  size_t len = strlen(buffer);
  buffer[len] = c;
  buffer[len + 1] = 0;
}

// The call key: the factory-reset check on the last block of keys, then the dial. The caller
// holds key_mutex.
void CallKey(int len, int rlen) {
  // The reset buffer never holds more than ten keys, so only a whole block of ten is compared; the
  // reset command runs in the background and the dial check follows either way.
  if (rlen >= PanelLayout[LAYOUT_RESET_LENGTH]) {
    if (strcmp(Key_text_reset, kResetSequence) == 0) {
      printf("Key_text_reset:%s matched reset to default\n", Key_text_reset);
      int r = system(kFactoryResetCommand);
      (void)r;
    }
    printf("Key_text_reset buffer:%s\n", Key_text_reset);
    memset(Key_text_reset, 0, sizeof Key_text_reset);
  }
  IpcMessage msg = {};
  // With counts 4, 2 and 1, seven typed digits dial and six print the not-filled line; len is at
  // most 31, so the 32 copied bytes include the NUL.
  if (len >= max_digits) {
    msg.cmd = IPC_CMD_DIAL;
    memcpy(msg.number, Key_text, sizeof msg.number);
  } else if (len == 1 && Key_text[0] == '0') {
    msg.cmd = IPC_CMD_DIAL;
    memcpy(msg.number, kShortNumber, sizeof kShortNumber);
  } else {
    printf("Not filled(%d/%d) Key_text=%s\n", len, max_digits, Key_text);
  }
  if (msg.cmd == IPC_CMD_DIAL) {
    printf("Dial to %s\n", msg.number);
    // A dial that did not go out would leave the visitor waiting for a call that never comes:
    // the no-answer screen for its full time says so.
    if (SendIPCcmd(msg) != static_cast<int>(sizeof msg)) {
      ui_status = STATUS_NOANSWER;
      timeout_ticks = 0;
    }
  }
  // Key_text is left as typed; a status report or the idle time-out empties it.
  memset(Key_text_reset, 0, sizeof Key_text_reset);
}

// Returns true when default processing follows.
bool HandleKey(HWND hwnd, int key) {
  // 'B' counts as the digit 8; key_mutex is held for the whole key, sends included.
  if (key == 'B') key = '8';
  std::lock_guard<std::mutex> lock(key_mutex);
  switch (ui_status.load()) {
    // During a call any key hangs up without being typed; the status is left for the service's
    // report to change.
    case STATUS_INCALL: {
      IpcMessage msg = {};
      msg.cmd = IPC_CMD_HANGUP;
      SendIPCcmd(msg);
      ClearKeyBuffers();
      return true;
    }
    // While ringing, any key hangs up and the screen returns to idle at once, without waiting for
    // a report.
    case STATUS_RING: {
      IpcMessage msg = {};
      msg.cmd = IPC_CMD_HANGUP;
      SendIPCcmd(msg);
      ClearKeyBuffers();
      ResetUIToIdle();
      return true;
    }
    case STATUS_NOANSWER:
      // The no-answer screen ends and the key counts as typed in idle.
      ui_status = STATUS_IDLE;
      ClearKeyBuffers();
      break;
    default:
      break;
  }

  int len = static_cast<int>(strlen(Key_text));
  int rlen = static_cast<int>(strlen(Key_text_reset));
  // '#' deletes the last typed character and restarts the reset block, so the reset sequence
  // counts only keys typed without '#'.
  if (key == '#') {
    if (len > 0) Key_text[len - 1] = 0;
    memset(Key_text_reset, 0, sizeof Key_text_reset);
    return true;
  }
  if (key == '*') {
    CallKey(len, rlen);
    return true;
  }
  // A full number starts over: with max_digits 7, an eighth key leaves Key_text holding that key
  // alone.
  if (len >= max_digits || len >= kMostTyped) {
    memset(Key_text, 0, sizeof Key_text);
    puts("clean key buffer");
  }
  // Any key other than '#' and '*', digit or not, is typed; the painter draws only digits.
  Append(Key_text, static_cast<char>(key));
  // The reset buffer keeps keys in blocks of ten: the eleventh key starts a new block.
  if (rlen >= PanelLayout[LAYOUT_RESET_LENGTH]) {
    memset(Key_text_reset, 0, sizeof Key_text_reset);
    puts("clean Key_text_reset buffer");
  }
  Append(Key_text_reset, static_cast<char>(key));
  Refresh(hwnd);
  return false;
}

void HandleTick(HWND hwnd) {
  {
    std::lock_guard<std::mutex> lock(key_mutex);
    // Odd counts show the cursor.
    ++blink_ticks;
    switch (ui_status.load()) {
      case STATUS_NOANSWER:
        if (++timeout_ticks > kNoAnswerTimeoutTicks) {
          ui_status = STATUS_IDLE;
          ClearKeyBuffers();
        }
        break;
      case STATUS_IDLE:
        // An empty number holds the idle count at zero, so the 15 s run from the first typed key.
        if (Key_text[0] == 0) {
          timeout_ticks = 0;
        } else if (++timeout_ticks > kIdleTimeoutTicks) {
          ui_status = STATUS_IDLE;
          ClearKeyBuffers();
        }
        break;
      // Ringing or in call holds the count at zero, so a later count starts fresh.
      default:
        timeout_ticks = 0;
        break;
    }
  }
  // Every tick repaints, which is what makes the cursor blink.
  Refresh(hwnd);
}

}  // namespace

void ResetUIToIdle() {
  puts("ResetUIToIdle");
  ui_status = STATUS_IDLE;
  ClearKeyBuffers();
}

LRESULT MainWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // Pointer and long-press messages only repaint before default processing.
    case MSG_LBUTTONDOWN:
    case MSG_LBUTTONUP:
    case MSG_RBUTTONDOWN:
    case MSG_RBUTTONUP:
    case MSG_KEYLONGPRESS:
    case MSG_KEYALWAYSPRESS:
      Refresh(hwnd);
      break;
    case MSG_KEYDOWN:
    case MSG_SYSKEYDOWN:
      // A typed key ends here; '#', '*' and any key during a call go on to default processing.
      if (!HandleKey(hwnd, static_cast<int>(wParam))) return 0;
      break;
    case MSG_KEYUP:
      Refresh(hwnd);
      return 0;
    case MSG_CREATE:
      // Starts the 0.5 s tick that drives HandleTick.
      SetTimerEx(hwnd, kTickTimerId, kTickTimerSpeed, nullptr);
      break;
    case MSG_CLOSE:
      KillTimer(hwnd, kTickTimerId);
      DestroyMainWindow(hwnd);
      // Ends the main thread's GetMessage loop.
      PostQuitMessage(hwnd);
      return 0;
    case MSG_ERASEBKGND:
      return EraseBackground(hwnd, wParam, lParam);
    case MSG_PAINT:
      return PaintDialPad(hwnd);
    case MSG_TIMER:
      HandleTick(hwnd);
      break;
    default:
      break;
  }
  return DefaultMainWinProc(hwnd, message, wParam, lParam);
}
