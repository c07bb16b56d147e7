// State of kv610ui shared by the GUI thread and the call-control receiver thread, and the layout
// counts read at start-up. Everything here lives for the whole run.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

enum UiStatus : int32_t {
  STATUS_IDLE = 0,
  STATUS_RING = 1,
  STATUS_INCALL = 2,
  STATUS_NOANSWER = 3,
};

constexpr int kKeyBufferSize = 32;

// The call status: written by key handling, ticks and status reports; read by the painter.
extern std::atomic<int32_t> ui_status;

// The typed number and the keys watched for the factory-reset sequence, both NUL-terminated.
// Guarded by key_mutex: the receiver clears them on an idle report while the GUI thread edits
// and paints them.
extern std::mutex key_mutex;
extern char Key_text[kKeyBufferSize];
extern char Key_text_reset[kKeyBufferSize];

// Empties both key buffers. The caller holds key_mutex.
void ClearKeyBuffers();

// Ticks since start; the cursor shows on odd ones.
extern int32_t blink_ticks;
// Ticks counted by both time-outs: idle input is cleared at the 30th, no answer at the 10th.
extern int32_t timeout_ticks;

// Digit counts of the number, floor and dash fields, and their sum; set before the window exists.
extern int32_t max_number;
extern int32_t max_floor;
extern int32_t max_dash;
extern int32_t max_digits;

// 0 while the receiver thread is to run, 1 once it is to end.
extern std::atomic<int32_t> ipc_stop;
