// The bytes on rfidd's two lines: the management protocol on TCP port 1888 and the card reader's
// serial frames. rfidd, rfidctl, cardsim and the tests all take their codes, offsets and sizes from
// here; the dissector keeps a table of its own, which its test holds against these values.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Management protocol. Every frame, both ways:
//   start, length L (the bytes after it), address, command or reply code, data, XOR, SUM
// so a frame is L + 2 bytes. 16-bit fields go high byte first. XOR check: 0xFF ^ bytes 2..n-3;
// SUM check: sum of bytes 2..n-2 (the XOR byte included), mod 256.

inline constexpr uint8_t kFrameStart = 0x7E;

constexpr size_t kStartAt = 0;
constexpr size_t kLengthAt = 1;
constexpr size_t kAddressAt = 2;
constexpr size_t kCodeAt = 3;  // command in a request, reply or event code in a reply
constexpr size_t kDataAt = 4;
// The check bytes cover every byte from the address on.
constexpr size_t kFirstCheckedAt = kAddressAt;

// Start, length, address, code and the two check bytes: a frame is its data and these.
constexpr size_t kFrameOverhead = 6;
// The length byte counts the bytes after itself, so it leaves out the start and itself.
constexpr size_t kLengthUncounted = 2;
// Address, code and the two check bytes: the least a length byte can count.
constexpr size_t kMinLength = kFrameOverhead - kLengthUncounted;

// Commands (request byte 3).
constexpr uint8_t kCommandPing = 0x20;
constexpr uint8_t kCommandRelay = 0x21;
constexpr uint8_t kCommandWriteClock = 0x23;  // acknowledged, the clock is left alone
constexpr uint8_t kCommandReadClock = 0x24;
constexpr uint8_t kCommandReportEvent = 0x25;  // with no event pending it also saves the table
constexpr uint8_t kCommandRemoveEvent = 0x37;
constexpr uint8_t kCommandSetCard = 0x83;
constexpr uint8_t kCommandClearCards = 0x86;

// Relay request: its data byte, and the value that pulses the door relay.
constexpr size_t kRelayActionAt = kDataAt;
constexpr uint8_t kRelayOn = 0x84;

// Set-card request: user number, site and card, 16 bits each.
constexpr size_t kSetCardUserAt = kDataAt;
constexpr size_t kSetCardSiteAt = kDataAt + 2;
constexpr size_t kSetCardCardAt = kDataAt + 4;
constexpr size_t kSetCardDataSize = 6;

// Reply codes (reply byte 3); the event frame has its event code there instead.
constexpr uint8_t kReplyData = 0x03;
constexpr uint8_t kReplyAck = 0x04;
// Every reply of the daemon has this address byte.
constexpr uint8_t kReplyAddress = 0x00;

// The acknowledgement: a constant whose check bytes are already in place.
constexpr size_t kAckFrameSize = 6;
inline constexpr uint8_t kAckFrame[kAckFrameSize] = {kFrameStart, 0x04, kReplyAddress,
                                                     kReplyAck,   0xFB, 0xFF};

// Relay reply: data reply code and five constant bytes.
constexpr size_t kRelayFrameSize = 11;

// Clock reply and event frame share the time fields: local time, plain numbers, each byte the
// low 8 bits of its value.
constexpr size_t kSecondAt = 5;
constexpr size_t kMinuteAt = 6;
constexpr size_t kHourAt = 7;
constexpr size_t kWeekdayAt = 8;  // Sunday 1 .. Saturday 7
constexpr size_t kDayAt = 9;
constexpr size_t kMonthAt = 10;  // 1..12
constexpr size_t kYearAt = 11;   // years since 2000
constexpr int kYearBase = 2000;

// Clock reply: data reply code, the request's address, the time, five constant bytes.
constexpr size_t kClockFrameSize = 19;
constexpr size_t kClockAddressAt = 4;
constexpr size_t kClockTailAt = 12;  // the constant bytes after the time

// Event frame (the reply to a report while an event is pending): event code, the address of the
// request three times, the time, and the card fields that the reader thread writes.
constexpr size_t kEventFrameSize = 31;
constexpr size_t kEventCodeAt = kCodeAt;
inline constexpr size_t kEventAddressAt[3] = {4, 12, 21};
constexpr size_t kEventUserHighAt = 13;  // the user the card check named; accepted cards only
constexpr size_t kEventUserLowAt = 14;
constexpr size_t kEventSiteHighAt = 19;
constexpr size_t kEventSiteLowAt = 20;
constexpr size_t kEventCardHighAt = 23;
constexpr size_t kEventCardLowAt = 24;
static_assert(kEventUserLowAt == kEventUserHighAt + 1 && kEventSiteLowAt == kEventSiteHighAt + 1 &&
                  kEventCardLowAt == kEventCardHighAt + 1,
              "16-bit fields are read and written as two neighbouring bytes");

// Event codes.
constexpr uint8_t kEventRefused = 0x03;
constexpr uint8_t kEventAccepted = 0x0B;

// The length byte counts at most 255 bytes after itself.
constexpr size_t kMaxFrameSize = 255 + kLengthUncounted;

// ---------------------------------------------------------------------------------------------
// Card reader, 19200 baud 8N1: STX, site and card as four hexadecimal characters each, two bytes
// nobody reads, ETX.

constexpr size_t kSerialFrameSize = 12;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr size_t kStxAt = 0;
constexpr size_t kSiteTextAt = 1;
constexpr size_t kCardTextAt = 5;
constexpr size_t kNumberTextSize = 4;  // characters of the site and of the card number
constexpr size_t kUnreadAt = 9;        // the two bytes nobody reads
constexpr size_t kEtxAt = 11;
