// The controller command protocol on TCP port 1888. Every frame, both ways:
//   0x7E, length L (bytes after this one), address, command or reply code, data, XOR, SUM
// XOR check: 0xFF ^ bytes 2..n-3; SUM check: sum of bytes 2..n-2 (the XOR byte included), mod 256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

inline constexpr uint8_t kFrameStart = 0x7E;
inline constexpr uint8_t kAckFrame[6] = {0x7E, 0x04, 0x00, 0x04, 0xFB, 0xFF};
constexpr size_t kRelayFrameSize = 11;
constexpr size_t kClockFrameSize = 19;

// Request byte 4 of command 0x21 that switches the door relay.
constexpr uint8_t kRelayOn = 0x84;

// Stores both check bytes in the last two bytes of a frame of n bytes (n >= 4).
void SetCheckBytes(uint8_t* frame, size_t n);
// True when the last two bytes of a frame of n bytes (n >= 4) are its check bytes.
bool CheckBytesValid(const uint8_t* frame, size_t n);

void BuildRelayFrame(uint8_t out[kRelayFrameSize]);
void BuildClockFrame(uint8_t out[kClockFrameSize], const struct tm& now, uint8_t address);
// Writes the time fields (bytes 5..11, as in the clock frame), the address bytes (4, 12, 21) and
// the check bytes of a 31-byte event frame.
void StampEventFrame(uint8_t* frame, const struct tm& now, uint8_t address);

// Handles one received chunk of read_size bytes (1..2000). client_message must read as 0 from
// read_size on, for at least 10 bytes. Sends at most one reply on connection and logs to stdout.
// False when the reply could not be sent within the connection's send time-out (reported as
// "send failed: ..."): the client has stopped reading and the connection is to be closed.
bool HandleControllerFrame(int connection, const uint8_t* client_message, int read_size);
