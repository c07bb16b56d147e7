// Reading the daemon's replies on the client side (rfidctl, the MQTT bridge): a reply frame
// gathered as its bytes arrive, its checks, and what a clock or event frame says. Pure byte
// work: no state, no I/O, so a blocking client and an event loop read replies the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire_format.h"

// One reply frame as it arrives: read ReplyBytesMissing() more bytes into bytes + size, add them
// to size, and ask ReplyFrameProblem() after each read.
struct ReplyFrame {
  uint8_t bytes[kMaxFrameSize];
  size_t size = 0;
};

// The bytes still to read: the start and length bytes first, then as many as the length byte
// counts. 0 once the frame is whole.
size_t ReplyBytesMissing(const ReplyFrame& reply);

// Why the bytes received so far cannot be a reply frame (a wrong start byte, a length byte below
// any frame's, wrong check bytes once whole), written into why; false while they still can be.
bool ReplyFrameProblem(const ReplyFrame& reply, char* why, size_t why_size);

bool IsAckReply(const uint8_t* frame, size_t n);
bool IsRelayReply(const uint8_t* frame, size_t n);
bool IsClockReply(const uint8_t* frame, size_t n);

// The time fields of a clock reply or an event frame: the device's local time.
struct FrameTime {
  int year, month, day, hour, minute, second;
  int weekday;  // 0 Sunday .. 6 Saturday
};

// False with the reason in why when a field is out of range: no device clock shows it.
bool DecodeFrameTime(const uint8_t* frame, FrameTime* time, char* why, size_t why_size);

// A card event as the daemon reports it.
struct CardEvent {
  bool accepted;  // event code 0x0B: the card check knew the card
  uint16_t user;  // the user it named; meaningless (left over) when refused
  uint16_t site;
  uint16_t card;
  FrameTime time;  // the device's time at the report, not at the card read
};

enum class ReportReply { kNoEvent, kEvent, kMalformed };

// Judges a whole, checked reply to the report command (0x25): the acknowledgement (no event
// pending), an event frame, or anything else (why says what).
ReportReply DecodeReportReply(const uint8_t* frame, size_t n, CardEvent* event, char* why,
                              size_t why_size);
