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

// Guards the call status and both key buffers. Taken by the GUI thread (keys, ticks, painting)
// and the receiver thread (status reports). Lock order: key_mutex before the link's lock in
// call_link.cc (a key's request is sent with key_mutex held); never the other way round.
extern std::mutex key_mutex;

// The call status. Written by the GUI thread (keys, ticks) and the receiver thread (status
// reports, a call lost with the link), always under key_mutex: the key and tick handlers read it
// and then write it, and a report between the two must not be lost. Read by the GUI thread under
// key_mutex.
extern std::atomic<int32_t> ui_status;

// The typed number and the keys watched for the factory-reset sequence, both NUL-terminated.
// Guarded by key_mutex: edited and painted by the GUI thread, emptied by the receiver thread on an
// idle report or a call lost with the link.
extern char Key_text[kKeyBufferSize];
extern char Key_text_reset[kKeyBufferSize];

// Empties both key buffers. The caller holds key_mutex.
void ClearKeyBuffers();

// Ticks since start; the cursor shows on odd ones. Used by the GUI thread alone: written by the
// tick handler, read by the painter (both under key_mutex, which it does not need).
extern int32_t blink_ticks;
// Ticks counted by both time-outs: idle input is cleared at the 30th, no answer at the 10th. Used
// by the GUI thread alone: the tick handler, and a dial that did not go out starts it again (both
// under key_mutex, which it does not need).
extern int32_t timeout_ticks;

// The call-control connection's descriptor, 0 when there is none. Written by the receiver thread
// (connect, close) and read by the GUI thread's sends, both under the link's lock in
// call_link.cc, so that a send never uses a descriptor that has been closed and reused.
extern int ipc_socket;

// Digit counts of the number, floor and dash fields, and their sum. Written by the main thread
// before the window exists, read-only after.
extern int32_t max_number;
extern int32_t max_floor;
extern int32_t max_dash;
extern int32_t max_digits;

// 0 while the receiver thread is to run, 1 once it is to end. Written by the main thread (at
// start, and at shutdown under the link's lock so that the receiver's wake-up is not missed); read
// by the receiver on every pass.
extern std::atomic<int32_t> ipc_stop;
