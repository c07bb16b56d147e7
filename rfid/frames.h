// Building and checking the management protocol's frames (layout in wire_format.h): check bytes,
// the reply frames the daemon builds, and request frames. Pure byte work: no state, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "wire_format.h"

// Stores both check bytes in the last two bytes of a frame of n bytes (n >= 4).
void SetCheckBytes(uint8_t* frame, size_t n);
// True when the last two bytes of a frame of n bytes (n >= 4) are its check bytes.
bool CheckBytesValid(const uint8_t* frame, size_t n);

// A 16-bit field at frame[at], high byte first.
inline uint16_t ReadField16(const uint8_t* frame, size_t at) {
  return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
}
inline void PutField16(uint8_t* frame, size_t at, uint16_t value) {
  frame[at] = static_cast<uint8_t>(value >> 8);
  frame[at + 1] = static_cast<uint8_t>(value);
}

// The data of a set-card request (kSetCardDataSize bytes): user, site and card.
void PutSetCardData(uint8_t* data, uint16_t user, uint16_t site, uint16_t card);

void BuildRelayFrame(uint8_t out[kRelayFrameSize]);
void BuildClockFrame(uint8_t out[kClockFrameSize], const struct tm& now, uint8_t address);
// Writes the time fields (as in the clock frame), the address bytes and the check bytes of an
// event frame.
void StampEventFrame(uint8_t* frame, const struct tm& now, uint8_t address);

// A request frame: start, length, address, command, data_size bytes of data (at most
// kMaxFrameSize - kFrameOverhead), check bytes. out holds data_size + kFrameOverhead bytes;
// returns that size.
size_t EncodeRequest(uint8_t address, uint8_t command, const uint8_t* data, size_t data_size,
                     uint8_t* out);
