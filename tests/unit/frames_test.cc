// Frames of the controller protocol, byte for byte, and the XOR/SUM check rule. The expected
// bytes are written out: they are the reference for the names in wire_format.h.
#include <cstring>
#include <ctime>

#include <ostream>

#include <gtest/gtest.h>

#include "frames.h"
#include "rfid_state.h"
#include "test_support.h"

namespace {

const Bytes kAck = {0x7E, 0x04, 0x00, 0x04, 0xFB, 0xFF};
const Bytes kRelay = {0x7E, 0x09, 0x00, 0x03, 0x01, 0x66, 0x01, 0x00, 0x00, 0x9A, 0x05};
// Address 0x01, Monday 2026-12-07 10:36:32 local time.
const Bytes kClock = {0x7E, 0x11, 0x00, 0x03, 0x01, 0x20, 0x24, 0x0A, 0x02, 0x07,
                      0x0C, 0x1A, 0x66, 0x01, 0x01, 0x00, 0x22, 0xA4, 0xAF};
// Accepted card: event 0x0B, user 5, site 12 34, card 56 78; address 0x01; same time.
const Bytes kEvent = {0x7E, 0x1D, 0x00, 0x0B, 0x01, 0x20, 0x24, 0x0A, 0x02, 0x07, 0x0C,
                      0x1A, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x01,
                      0x80, 0x56, 0x78, 0x00, 0x00, 0x00, 0x00, 0x65, 0x89};

struct tm MondayMorning() {
  struct tm t = {};
  t.tm_sec = 32;
  t.tm_min = 36;
  t.tm_hour = 10;
  t.tm_mday = 7;
  t.tm_mon = 11;
  t.tm_year = 126;
  t.tm_wday = 1;
  return t;
}

struct KnownFrame {
  const char* name;
  Bytes bytes;
};
void PrintTo(const KnownFrame& c, std::ostream* os) {
  *os << c.name;
}

class CheckRuleTest : public ::testing::TestWithParam<KnownFrame> {};

// The known-good frames are the reference: recomputing their check bytes must give the
// bytes on the wire, and every byte from the address on must be covered by the check.
TEST_P(CheckRuleTest, RecomputesTheWireBytesAndCoversEveryByteFromTheAddressOn) {
  const Bytes& good = GetParam().bytes;
  const size_t n = good.size();
  EXPECT_TRUE(CheckBytesValid(good.data(), n));

  Bytes rebuilt = good;
  rebuilt[n - 2] = rebuilt[n - 1] = 0x5A;
  EXPECT_FALSE(CheckBytesValid(rebuilt.data(), n));
  SetCheckBytes(rebuilt.data(), n);
  EXPECT_EQ(HexDump(rebuilt), HexDump(good));

  for (size_t i = 2; i < n; ++i) {
    Bytes damaged = good;
    damaged[i] ^= 0x10;
    EXPECT_FALSE(CheckBytesValid(damaged.data(), n)) << "byte " << i << " not covered";
  }
  // Start and length bytes are outside the check.
  Bytes other_head = good;
  other_head[0] ^= 0xFF;
  other_head[1] ^= 0xFF;
  EXPECT_TRUE(CheckBytesValid(other_head.data(), n));
}

INSTANTIATE_TEST_SUITE_P(
    ProtocolFrames, CheckRuleTest,
    ::testing::Values(KnownFrame{"Ack", kAck}, KnownFrame{"Relay", kRelay},
                      KnownFrame{"Clock", kClock}, KnownFrame{"Event", kEvent},
                      // Smallest frame: the XOR covers nothing and stays 0xFF.
                      KnownFrame{"FourBytes", {0x7E, 0x02, 0xFF, 0xFF}},
                      // SUM wraps modulo 256.
                      KnownFrame{"SumWraps", {0x7E, 0x05, 0xFF, 0xFF, 0xFF, 0x00, 0xFD}}),
    [](const ::testing::TestParamInfo<KnownFrame>& info) { return info.param.name; });

TEST(ReplyFrames, AckIsTheConstantSixBytes) {
  EXPECT_EQ(HexDump(ToBytes(kAckFrame, sizeof kAckFrame)), HexDump(kAck));
}

// The frame before the first card is documented as obeying the check rule like every other
// frame the daemon holds.
TEST(ReplyFrames, RelayFrameIsConstant) {
  uint8_t out[kRelayFrameSize];
  memset(out, 0xEE, sizeof out);
  BuildRelayFrame(out);
  EXPECT_EQ(HexDump(ToBytes(out, sizeof out)), HexDump(kRelay));
}

TEST(ReplyFrames, ClockFrameForMondayMorning) {
  uint8_t out[kClockFrameSize];
  memset(out, 0xEE, sizeof out);
  BuildClockFrame(out, MondayMorning(), 0x01);
  EXPECT_EQ(HexDump(ToBytes(out, sizeof out)), HexDump(kClock));
}

// Day of the week counts from Sunday = 1; the year is kept to its low 8 bits; a leap second
// passes through as 60.
struct TimeCase {
  const char* name;
  int sec, min, hour, wday, mday, mon0, year_since_1900;
  Bytes fields;  // clock frame bytes 5..11
};
void PrintTo(const TimeCase& c, std::ostream* os) {
  *os << c.name;
}

class ClockFieldsTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(ClockFieldsTest, TimeFieldsAndChecks) {
  const TimeCase& c = GetParam();
  struct tm t = {};
  t.tm_sec = c.sec;
  t.tm_min = c.min;
  t.tm_hour = c.hour;
  t.tm_wday = c.wday;
  t.tm_mday = c.mday;
  t.tm_mon = c.mon0;
  t.tm_year = c.year_since_1900;
  uint8_t out[kClockFrameSize];
  BuildClockFrame(out, t, 0xA5);
  EXPECT_EQ(HexDump(ToBytes(out + 5, 7)), HexDump(c.fields));
  EXPECT_EQ(out[4], 0xA5);
  EXPECT_EQ(HexDump(ToBytes(out, 4)), "7E 11 00 03");
  EXPECT_EQ(HexDump(ToBytes(out + 12, 5)), "66 01 01 00 22");
  EXPECT_TRUE(CheckBytesValid(out, sizeof out));

  // The event frame carries the same time fields.
  uint8_t event[kEventFrameSize];
  memcpy(event, kEventFrameTemplate.data(), sizeof event);
  StampEventFrame(event, t, 0xA5);
  EXPECT_EQ(HexDump(ToBytes(event + 5, 7)), HexDump(c.fields));
}

INSTANTIATE_TEST_SUITE_P(
    Times, ClockFieldsTest,
    ::testing::Values(
        TimeCase{"SundayMidnight2000", 0, 0, 0, 0, 2, 0, 100, {0, 0, 0, 1, 2, 1, 0}},
        TimeCase{"SaturdayEndOfYear", 59, 59, 23, 6, 31, 11, 125, {59, 59, 23, 7, 31, 12, 25}},
        TimeCase{"LeapSecond", 60, 59, 23, 3, 30, 5, 115, {60, 59, 23, 4, 30, 6, 15}},
        TimeCase{"Year2255", 1, 2, 3, 2, 4, 4, 355, {1, 2, 3, 3, 4, 5, 0xFF}},
        TimeCase{"Year2256WrapsToZero", 1, 2, 3, 2, 4, 4, 356, {1, 2, 3, 3, 4, 5, 0x00}}),
    [](const ::testing::TestParamInfo<TimeCase>& info) { return info.param.name; });

TEST(ReplyFrames, EventFrameForAnAcceptedCard) {
  uint8_t frame[kEventFrameSize];
  memcpy(frame, kEventFrameTemplate.data(), sizeof frame);
  // What the reader thread writes for an accepted card.
  frame[kEventCodeAt] = kEventAccepted;
  PutField16(frame, kEventUserHighAt, 5);
  PutField16(frame, kEventSiteHighAt, 0x1234);
  PutField16(frame, kEventCardHighAt, 0x5678);
  StampEventFrame(frame, MondayMorning(), 0x01);
  EXPECT_EQ(HexDump(ToBytes(frame, sizeof frame)), HexDump(kEvent));
}

TEST(ReplyFrames, RestampingGivesFreshCheckBytes) {
  uint8_t frame[kEventFrameSize];
  memcpy(frame, kEvent.data(), sizeof frame);
  struct tm later = MondayMorning();
  later.tm_sec = 33;
  StampEventFrame(frame, later, 0x02);
  EXPECT_EQ(frame[5], 33);
  EXPECT_EQ(frame[4], 0x02);
  EXPECT_EQ(frame[12], 0x02);
  EXPECT_EQ(frame[21], 0x02);
  EXPECT_TRUE(CheckBytesValid(frame, sizeof frame));
  // Nothing else changes.
  for (int i : {0,  1,  2,  3,  6,  7,  8,  9,  10, 11, 13, 14, 15,
                16, 17, 18, 19, 20, 22, 23, 24, 25, 26, 27, 28}) {
    EXPECT_EQ(frame[i], kEvent[i]) << "byte " << i;
  }
}

// Requests as a client sends them, rfidctl and the tests alike.
struct RequestCase {
  const char* name;
  uint8_t address, command;
  Bytes data;
  Bytes wire;
};
void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestFrameTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestFrameTest, EncodesTheWireBytes) {
  const RequestCase& c = GetParam();
  uint8_t out[kMaxFrameSize + 1];
  memset(out, 0xEE, sizeof out);
  size_t n = EncodeRequest(c.address, c.command, c.data.data(), c.data.size(), out);
  EXPECT_EQ(HexDump(ToBytes(out, n)), HexDump(c.wire));
  EXPECT_EQ(out[n], 0xEE) << "wrote past the frame";
}

Bytes SetCardData(uint16_t user, uint16_t site, uint16_t card) {
  Bytes data(kSetCardDataSize, 0xEE);
  PutSetCardData(data.data(), user, site, card);
  return data;
}

Bytes LongestRequest() {
  Bytes b = {0x7E, 0xFF, 0x00, 0x00};
  b.resize(b.size() + 251, 0x00);
  b.push_back(0xFF);
  b.push_back(0xFF);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestFrameTest,
    ::testing::Values(
        RequestCase{"Ping", 0x01, 0x20, {}, {0x7E, 0x04, 0x01, 0x20, 0xDE, 0xFF}},
        RequestCase{"Report", 0x01, 0x25, {}, {0x7E, 0x04, 0x01, 0x25, 0xDB, 0x01}},
        RequestCase{"RelayOn", 0x01, 0x21, {0x84}, {0x7E, 0x05, 0x01, 0x21, 0x84, 0x5B, 0x01}},
        RequestCase{"SetCard",
                    0x01,
                    0x83,
                    SetCardData(5, 223, 11268),
                    {0x7E, 0x0A, 0x01, 0x83, 0x00, 0x05, 0x00, 0xDF, 0x2C, 0x04, 0x8F, 0x27}},
        // The most data a length byte can count.
        RequestCase{"LongestData", 0x00, 0x00, Bytes(251, 0x00), LongestRequest()}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

}  // namespace
