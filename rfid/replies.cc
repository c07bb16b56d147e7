/*
 * Checks a reply frame on the client side as its bytes arrive. ReplyBytesMissing says how much
 * more to read. ReplyFrameProblem rejects a bad start or length byte as soon as that byte is in,
 * and checks the check bytes once the frame is whole. The Is* and Decode functions then classify
 * the whole frame by its size and code.
 */
#include "replies.h"

#include <cstdio>
#include <cstring>

#include "frames.h"

size_t ReplyBytesMissing(const ReplyFrame& reply) {
  size_t need = kLengthUncounted;
  // While size is below kLengthUncounted, only those first bytes are asked for. After that, the
  // frame's total is the length byte plus kLengthUncounted, so a length byte of 29 asks for 29 +
  // kLengthUncounted bytes in all.
  if (reply.size >= kLengthUncounted) need = reply.bytes[kLengthAt] + kLengthUncounted;
  return reply.size >= need ? 0 : need - reply.size;
}

bool ReplyFrameProblem(const ReplyFrame& reply, char* why, size_t why_size) {
  if (reply.size > kStartAt && reply.bytes[kStartAt] != kFrameStart) {
    snprintf(why, why_size, "starts with 0x%02X, not 0x%02X", reply.bytes[kStartAt], kFrameStart);
    return true;
  }
  if (reply.size > kLengthAt && reply.bytes[kLengthAt] < kMinLength) {
    // Address, code and the two check bytes are the least any frame has.
    snprintf(why, why_size, "length byte %u, less than the %zu bytes of any frame",
             reply.bytes[kLengthAt], kMinLength);
    return true;
  }
  if (reply.size < kLengthUncounted || ReplyBytesMissing(reply) > 0) return false;
  if (CheckBytesValid(reply.bytes, reply.size)) return false;
  // The check bytes are recomputed on a copy, so the received ones stay intact for the message.
  uint8_t copy[kMaxFrameSize];
  memcpy(copy, reply.bytes, reply.size);
  SetCheckBytes(copy, reply.size);
  snprintf(why, why_size, "check bytes %02X %02X, expected %02X %02X", reply.bytes[reply.size - 2],
           reply.bytes[reply.size - 1], copy[reply.size - 2], copy[reply.size - 1]);
  return true;
}

bool IsAckReply(const uint8_t* frame, size_t n) {
  return n == kAckFrameSize && frame[kCodeAt] == kReplyAck;
}

bool IsRelayReply(const uint8_t* frame, size_t n) {
  return n == kRelayFrameSize && frame[kCodeAt] == kReplyData;
}

bool IsClockReply(const uint8_t* frame, size_t n) {
  return n == kClockFrameSize && frame[kCodeAt] == kReplyData;
}

bool DecodeFrameTime(const uint8_t* f, FrameTime* time, char* why, size_t why_size) {
  struct Field {
    const char* name;
    int value, low, high;
  };
  // Seconds allow 60 for a leap second. The year byte is not range-checked, and the day is not
  // checked against the month, so day 31 of month 2 passes.
  const Field fields[] = {{"seconds", f[kSecondAt], 0, 60}, {"minutes", f[kMinuteAt], 0, 59},
                          {"hours", f[kHourAt], 0, 23},     {"weekday", f[kWeekdayAt], 1, 7},
                          {"day", f[kDayAt], 1, 31},        {"month", f[kMonthAt], 1, 12}};
  for (const Field& field : fields) {
    if (field.value < field.low || field.value > field.high) {
      snprintf(why, why_size, "%s %d, not %d..%d", field.name, field.value, field.low, field.high);
      return false;
    }
  }
  *time = {kYearBase + f[kYearAt], f[kMonthAt],  f[kDayAt],        f[kHourAt],
           f[kMinuteAt],           f[kSecondAt], f[kWeekdayAt] - 1};
  return true;
}

ReportReply DecodeReportReply(const uint8_t* f, size_t n, CardEvent* event, char* why,
                              size_t why_size) {
  if (IsAckReply(f, n)) return ReportReply::kNoEvent;
  if (n != kEventFrameSize ||
      (f[kEventCodeAt] != kEventAccepted && f[kEventCodeAt] != kEventRefused)) {
    snprintf(why, why_size,
             "reply code 0x%02X with length %u, expected an event (code 0x0B or 0x03, length 29) "
             "or an acknowledgement",
             f[kCodeAt], f[kLengthAt]);
    return ReportReply::kMalformed;
  }
  if (!DecodeFrameTime(f, &event->time, why, why_size)) return ReportReply::kMalformed;
  event->accepted = f[kEventCodeAt] == kEventAccepted;
  event->user = ReadField16(f, kEventUserHighAt);
  event->site = ReadField16(f, kEventSiteHighAt);
  event->card = ReadField16(f, kEventCardHighAt);
  return ReportReply::kEvent;
}
