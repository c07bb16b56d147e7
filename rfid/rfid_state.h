// State shared by the threads of rfidd: the reader thread, the accept loop and the connection
// threads. Everything here lives for the whole run.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "wire_format.h"

constexpr int kTableSlots = 10000;
constexpr int kSlotSize = 11;  // ten characters and the terminating zero byte

// The last-event frame as it stands before the first card. It is never sent as it is: every
// report stamps address, time and fresh check bytes first, so its stored check bytes do not matter.
inline constexpr std::array<uint8_t, kEventFrameSize> kEventFrameTemplate = {
    0x7E, 0x1D, 0x00, 0x0B, 0x01, 0x01, 0x02, 0x03, 0x05, 0x03, 0x08, 0x11, 0x01, 0x00, 0x03, 0x00,
    0x00, 0x00, 0x00, 0xDF, 0x2C, 0x02, 0x80, 0x04, 0xF3, 0x00, 0x00, 0x00, 0x00, 0x7F, 0x49};

// Descriptor of the card reader's serial port, -1 when none was opened. Written once by main
// before the reader thread starts.
extern int serial_fd;

// Guards EventFrame and event_pending. Never held while another lock is taken or while a reply
// goes out on the network. It is held across the card-check script, though (at least 100 ms,
// up to the script's deadline): every event report and removal waits for that check.
extern std::mutex event_mutex;
extern std::array<uint8_t, kEventFrameSize> EventFrame;  // guarded by event_mutex
extern int event_pending;                                // guarded by event_mutex

// Serialises the table changes of the connection threads with the save.
extern std::mutex table_mutex;
extern char UserCardTable[kTableSlots][kSlotSize];  // guarded by table_mutex after start-up
extern int table_dirty;                             // guarded by table_mutex

// Address byte of the most recently accepted request on any connection.
extern std::atomic<uint8_t> last_address;

// Receive buffer of the reader thread; used by that thread alone.
extern uint8_t serial_frame[kSerialFrameSize];
// Reads in a row that were no card frame (a reader at another speed, noise on the line); used by
// the reader thread alone.
extern int reads_not_frames;

// Puts EventFrame, event_pending, table_dirty, last_address, serial_frame and reads_not_frames
// back to their start-up values and empties the table. For tests; no other thread may be running.
void ResetSharedStateForTest();
