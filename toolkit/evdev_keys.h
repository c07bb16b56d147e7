// The evdev engine's logic that needs no device: the one key table and the reading of
// input_event records from a descriptor.
#pragma once

#include <linux/input.h>

#include <bitset>
#include <cstddef>
#include <cstdint>

#include "engine.h"

namespace kvgui::evdev {

// The character code for a Linux key code, or -1 for a key the panel does not use:
//   KEY_0..KEY_9, KEY_KP0..KEY_KP9, KEY_NUMERIC_0..KEY_NUMERIC_9   '0'..'9' (48..57)
//   KEY_KPASTERISK, KEY_NUMERIC_STAR, KEY_ENTER, KEY_KPENTER       '*' (42, the call key)
//   KEY_NUMERIC_POUND, KEY_BACKSPACE                               '#' (35, the erase key)
int KeyChar(unsigned code);

// True when a device's EV_KEY capability bits (EVIOCGBIT, size bytes) include a digit key of
// the table: what makes it the keypad when no device is named.
bool HasDigitKeys(const uint8_t* key_bits, size_t size);

// One open device and what reading it keeps between pumps.
struct Reader {
  int fd = -1;
  char name[128] = {};                        // for the line when the device goes away
  uint8_t partial[sizeof(input_event)] = {};  // the start of a record a read cut short
  size_t partial_len = 0;
  bool dropping = false;      // the kernel dropped events: ignore them up to the next SYN_REPORT
  bool gone = false;          // reported once; nothing is read any more
  std::bitset<KEY_CNT> down;  // table keys reported down and not yet up
};

// Reads what the descriptor has without blocking and reports table keys going down (value 1)
// and up (value 0) to sink; auto-repeat (value 2) is ignored, and a down or up that does not
// change a key's state is dropped. When the device goes away (or the descriptor ends) this says
// so once on stderr, reports held keys up, and puts a never-readable descriptor under the same
// number, so a caller polling it does not spin (the engine then waits for a keypad again).
void PumpReader(Reader* reader, const InputSink& sink);

// Where the engine looks for keypads (default /dev/input); for tests, before start.
void SetInputDirForTest(const char* dir);

}  // namespace kvgui::evdev
