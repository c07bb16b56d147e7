// The card reader on the serial line: 19200 baud, 8N1, raw, 12-byte frames
//   STX, site (4 hex digits), card (4 hex digits), 2 bytes not read, ETX
#pragma once

#include <cstdint>

#include "rfid_state.h"

struct CardFields {
  char site_text[kNumberTextSize + 1];  // the four characters from kSiteTextAt
  char card_text[kNumberTextSize + 1];  // the four characters from kCardTextAt
  long site_number;                     // each text read by strtol base 16
  long card_number;
  uint8_t site_high, site_low, card_high, card_low;  // each two-character pair read by itself
  char card_code[11];                                // "%05d%05d" of site and card number
};

// Opens and configures the port; prints the opening line. Exits the process with -1 when the
// device cannot be opened. The path is kept for reopening: it must live for the whole run.
int OpenSerialPort(const char* path);

// Body of the reader thread: waits for frames on serial_fd and records each accepted card as the
// pending event. When the reader hangs up (a read gives end of file, EIO, ENXIO or ENODEV) it
// closes the port and opens the same path again once a second until that works. Never returns;
// exits the process with -1 when waiting fails.
void SerialReaderThread();

// True when frame has STX and ETX in their places.
bool IsCardFrame(const uint8_t frame[kSerialFrameSize]);
// Derives the card fields from a frame that IsCardFrame accepted.
void DecodeCardFrame(const uint8_t frame[kSerialFrameSize], CardFields* out);

// After this many reads in a row that are no card frame, one line says so (again only after a
// card frame came).
constexpr int kReadsNotFramesToTell = 10;

// The two lines logged for every read of count bytes into serial_frame.
void LogSerialRead(int count);
// Steps after one read of count bytes into serial_frame: logging, the control script, decoding,
// the short notice, the card check and the event. Exposed for tests.
void HandleSerialRead(int count);
