#include "frames.h"

#include <cstring>

namespace {

// The XOR and SUM bytes that a frame of n bytes should end with, whatever it ends with now.
void ComputeCheckBytes(const uint8_t* frame, size_t n, uint8_t* x, uint8_t* sum) {
  *x = 0xFF;
  for (size_t i = kFirstCheckedAt; i < n - 2; ++i) *x ^= frame[i];
  // The SUM covers the XOR byte as it should be, so the two are computed together.
  *sum = *x;
  for (size_t i = kFirstCheckedAt; i < n - 2; ++i) *sum = static_cast<uint8_t>(*sum + frame[i]);
}

void PutTimeFields(uint8_t* frame, const struct tm& t) {
  frame[kSecondAt] = static_cast<uint8_t>(t.tm_sec);
  frame[kMinuteAt] = static_cast<uint8_t>(t.tm_min);
  frame[kHourAt] = static_cast<uint8_t>(t.tm_hour);
  frame[kWeekdayAt] = static_cast<uint8_t>(t.tm_wday + 1);
  frame[kDayAt] = static_cast<uint8_t>(t.tm_mday);
  frame[kMonthAt] = static_cast<uint8_t>(t.tm_mon + 1);
  frame[kYearAt] = static_cast<uint8_t>(t.tm_year + 1900 - kYearBase);
}

}  // namespace

void SetCheckBytes(uint8_t* frame, size_t n) {
  ComputeCheckBytes(frame, n, &frame[n - 2], &frame[n - 1]);
}

bool CheckBytesValid(const uint8_t* frame, size_t n) {
  uint8_t x, sum;
  ComputeCheckBytes(frame, n, &x, &sum);
  return frame[n - 2] == x && frame[n - 1] == sum;
}

void PutSetCardData(uint8_t* data, uint16_t user, uint16_t site, uint16_t card) {
  // Offsets in the data are the request's less kDataAt.
  PutField16(data, kSetCardUserAt - kDataAt, user);
  PutField16(data, kSetCardSiteAt - kDataAt, site);
  PutField16(data, kSetCardCardAt - kDataAt, card);
}

void BuildRelayFrame(uint8_t out[kRelayFrameSize]) {
  // clang-format off
  static constexpr uint8_t kRelayFrame[kRelayFrameSize] = {
      kFrameStart, kRelayFrameSize - kLengthUncounted, kReplyAddress, kReplyData,
      0x01, 0x66, 0x01, 0x00, 0x00,  // constant
      0x00, 0x00};                   // check bytes
  // clang-format on
  memcpy(out, kRelayFrame, kRelayFrameSize);
  SetCheckBytes(out, kRelayFrameSize);
}

void BuildClockFrame(uint8_t out[kClockFrameSize], const struct tm& now, uint8_t address) {
  // clang-format off
  static constexpr uint8_t kClockFrame[kClockFrameSize] = {
      kFrameStart, kClockFrameSize - kLengthUncounted, kReplyAddress, kReplyData,
      0x00,                                      // address of the request
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // time
      0x66, 0x01, 0x01, 0x00, 0x22,              // constant
      0x00, 0x00};                               // check bytes
  // clang-format on
  memcpy(out, kClockFrame, kClockFrameSize);
  out[kClockAddressAt] = address;
  PutTimeFields(out, now);
  SetCheckBytes(out, kClockFrameSize);
}

void StampEventFrame(uint8_t* frame, const struct tm& now, uint8_t address) {
  PutTimeFields(frame, now);
  for (size_t at : kEventAddressAt) frame[at] = address;
  SetCheckBytes(frame, kEventFrameSize);
}

size_t EncodeRequest(uint8_t address, uint8_t command, const uint8_t* data, size_t data_size,
                     uint8_t* out) {
  size_t n = data_size + kFrameOverhead;
  out[kStartAt] = kFrameStart;
  out[kLengthAt] = static_cast<uint8_t>(n - kLengthUncounted);
  out[kAddressAt] = address;
  out[kCodeAt] = command;
  if (data_size > 0) memcpy(out + kDataAt, data, data_size);
  SetCheckBytes(out, n);
  return n;
}
