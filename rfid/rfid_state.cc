/*
 * Defines the state declared in rfid_state.h with its start-up values. ResetSharedStateForTest
 * restores them in place without taking either mutex and leaves serial_fd as it is.
 */
#include "rfid_state.h"

#include <cstring>

int serial_fd = -1;
std::mutex event_mutex;
std::array<uint8_t, kEventFrameSize> EventFrame = kEventFrameTemplate;
int event_pending = 0;
std::mutex table_mutex;
char UserCardTable[kTableSlots][kSlotSize];
int table_dirty = 0;
std::atomic<uint8_t> last_address{0};
uint8_t serial_frame[kSerialFrameSize];
int reads_not_frames = 0;

void ResetSharedStateForTest() {
  EventFrame = kEventFrameTemplate;
  event_pending = 0;
  memset(UserCardTable, 0, sizeof UserCardTable);
  table_dirty = 0;
  last_address = 0;
  memset(serial_frame, 0, sizeof serial_frame);
  reads_not_frames = 0;
}
