// HandleControllerFrame: which chunks are accepted, what each command logs, answers and does
// to the shared state. The dispatch is called directly; sending its reply is the connection's.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <ostream>

#include <gtest/gtest.h>

#include "controller_support.h"
#include "device_files.h"
#include "protocol.h"
#include "request_frames.h"
#include "rfid_state.h"
#include "scoped_time_zone.h"
#include "script_run.h"
#include "test_support.h"

namespace {

const Bytes kAck = {0x7E, 0x04, 0x00, 0x04, 0xFB, 0xFF};
const Bytes kRelay = {0x7E, 0x09, 0x00, 0x03, 0x01, 0x66, 0x01, 0x00, 0x00, 0x9A, 0x05};

// Bytes 5..11 of the clock and event frames for a local time.
Bytes TimeFields(const struct tm& t) {
  return {static_cast<uint8_t>(t.tm_sec),       static_cast<uint8_t>(t.tm_min),
          static_cast<uint8_t>(t.tm_hour),      static_cast<uint8_t>(t.tm_wday + 1),
          static_cast<uint8_t>(t.tm_mday),      static_cast<uint8_t>(t.tm_mon + 1),
          static_cast<uint8_t>(t.tm_year - 100)};
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.ok());
    ResetSharedStateForTest();
    ScriptRecorder::Clear();
    SetScriptRunnerForTest(&ScriptRecorder::Run);
  }
  void TearDown() override {
    SetScriptRunnerForTest(nullptr);
    ResetSharedStateForTest();
  }

  // Hands one chunk to the protocol; returns its reply and, in *log, what was printed.
  Bytes Exchange(const Bytes& chunk, std::string* log = nullptr) {
    testing::internal::CaptureStdout();
    Bytes reply = Deliver(chunk);
    std::string printed = testing::internal::GetCapturedStdout();
    if (log != nullptr) *log = printed;
    return reply;
  }

  // As Exchange, for replies that carry the time: repeats the request until it was answered
  // within one second, and gives that second's local time.
  Bytes ExchangeWithinOneSecond(const Bytes& chunk, struct tm* local, std::string* log = nullptr) {
    Bytes reply;
    for (int attempt = 0; attempt < 5; ++attempt) {
      time_t before = time(nullptr);
      reply = Exchange(chunk, log);
      time_t after = time(nullptr);
      if (before == after) {
        localtime_r(&before, local);
        return reply;
      }
    }
    ADD_FAILURE() << "the clock kept changing second during the request";
    return reply;
  }

  ScratchDevice device_;
};

// ---------------------------------------------------------------------------------------------
// Acceptance, log lines, replies and flags, one chunk at a time.

struct ChunkCase {
  const char* name;
  Bytes chunk;
  std::string log;
  Bytes reply;
  uint8_t address_after;  // last_address starts at 0x33
  int relay_runs;
  int dirty_after;
};
void PrintTo(const ChunkCase& c, std::ostream* os) {
  *os << c.name;
}

class ChunkTest : public ControllerTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkTest, LogReplyAndState) {
  const ChunkCase& c = GetParam();
  last_address = 0x33;
  std::string log;
  Bytes reply = Exchange(c.chunk, &log);
  EXPECT_EQ(log, c.log);
  EXPECT_EQ(HexDump(reply), HexDump(c.reply));
  EXPECT_EQ(last_address, c.address_after);
  ASSERT_TRUE(WaitRelayIdle());
  EXPECT_EQ(ScriptRecorder::Calls(),
            std::vector<std::string>(c.relay_runs, DeviceFiles().relay_script));
  EXPECT_EQ(table_dirty, c.dirty_after);
}

const std::string kHead = "rfid client_message[0]=0x7E\n";
const std::string kRelayLog = kHead + "rfid cmd=21\nrfid get relay control, return ack\n";

Bytes LongChunk() {
  Bytes b(kReceiveBufferSize, 0);
  b[kStartAt] = kFrameStart;
  b[kLengthAt] = 0xFF;
  b[kAddressAt] = 0x09;
  b[kCodeAt] = kCommandPing;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, ChunkTest,
    ::testing::Values(
        // A lone start byte is a frame: the bytes never received read as 0.
        ChunkCase{"LoneStartByte",
                  {kFrameStart},
                  kHead + "rfid cmd=00\nrfid get default cmd:00, return ack\n",
                  kAck,
                  0x00,
                  0,
                  0},
        // Too short for its own length byte, or not a frame at all: logged, not answered.
        ChunkCase{"LengthEqualsReadSize",
                  {kFrameStart, 0x05, 0x01, kCommandReadClock, 0x00},
                  kHead + "rfid warning: read_size:5 < cmd_size:5\n",
                  {},
                  0x33,
                  0,
                  0},
        ChunkCase{"LengthAboveReadSize",
                  {kFrameStart, 0xFF, 0x01, kCommandPing},
                  kHead + "rfid warning: read_size:4 < cmd_size:255\n",
                  {},
                  0x33,
                  0,
                  0},
        ChunkCase{"NoStartByte",
                  {0x02, 0x7E, 0x04, 0x00, 0x20, 0xDB, 0xFB},
                  "rfid client_message[0]=0x02\n",
                  {},
                  0x33,
                  0,
                  0},
        ChunkCase{"ZeroByte", {0x00}, "rfid client_message[0]=0x00\n", {}, 0x33, 0, 0},
        // The second half of a split frame is a chunk of its own and is dropped.
        ChunkCase{"SecondHalfOfRelayOn",
                  {0x84, 0x00, 0x00},
                  "rfid client_message[0]=0x84\n",
                  {},
                  0x33,
                  0,
                  0},
        ChunkCase{"LongChunk", LongChunk(), kHead + "rfid cmd=20\n", kAck, 0x09, 0, 0},

        // Plain acknowledgements.
        ChunkCase{"Poll", RequestFrame(0x07, kCommandPing), kHead + "rfid cmd=20\n", kAck, 0x07, 0,
                  0},
        ChunkCase{
            "WriteClockIsOnlyAcknowledged",
            RequestFrame(0x01, kCommandWriteClock, {0x20, 0x24, 0x0A, 0x02, 0x07, 0x0C, 0x1A}),
            kHead + "rfid cmd=23\nrfid get Write real time clock, return ack\n", kAck, 0x01, 0, 0},
        ChunkCase{"RemoveEvent", RequestFrame(0x02, kCommandRemoveEvent),
                  kHead + "rfid cmd=37\nrfid get remove laste event, return ack\n", kAck, 0x02, 0,
                  0},
        ChunkCase{"UnknownCommand", RequestFrame(0x03, 0x0A),
                  kHead + "rfid cmd=0A\nrfid get default cmd:0A, return ack\n", kAck, 0x03, 0, 0},
        ChunkCase{"UnknownCommandFF", RequestFrame(0xFF, 0xFF),
                  kHead + "rfid cmd=FF\nrfid get default cmd:FF, return ack\n", kAck, 0xFF, 0, 0},
        // Nothing pending and nothing changed: no line of its own and no save.
        ChunkCase{"ReportEventNothingPending", RequestFrame(0x04, kCommandReportEvent),
                  kHead + "rfid cmd=25\n", kAck, 0x04, 0, 0},

        // Relay: the script runs for data byte 0x84 only; the answer is the same either way.
        ChunkCase{"RelayOn", RequestFrame(0x01, kCommandRelay, {kRelayOn}), kRelayLog, kRelay, 0x01,
                  1, 0},
        ChunkCase{"RelayOnWithMoreData", RequestFrame(0x05, kCommandRelay, {kRelayOn, 0x01}),
                  kRelayLog, kRelay, 0x05, 1, 0},
        ChunkCase{"RelayOtherByte", RequestFrame(0x01, kCommandRelay, {0x85}), kRelayLog, kRelay,
                  0x01, 0, 0},
        ChunkCase{"RelayLowBitsOnly", RequestFrame(0x01, kCommandRelay, {0x04}), kRelayLog, kRelay,
                  0x01, 0, 0},
        ChunkCase{"RelayZero", RequestFrame(0x01, kCommandRelay, {0x00}), kRelayLog, kRelay, 0x01,
                  0, 0},
        // The data byte was never received: it reads as 0.
        ChunkCase{"RelayShortFrame",
                  {kFrameStart, 0x03, 0x01, kCommandRelay},
                  kRelayLog,
                  kRelay,
                  0x01,
                  0,
                  0},
        // Several frames in one chunk: only the first is handled.
        ChunkCase{
            "PollThenRelayOnInOneChunk",
            Concat(RequestFrame(0x01, kCommandPing), RequestFrame(0x02, kCommandRelay, {kRelayOn})),
            kHead + "rfid cmd=20\n", kAck, 0x01, 0, 0},

        // Table changes: acknowledged and marked for the next save.
        ChunkCase{"SetCardContent",
                  {kFrameStart, 0x0A, 0x01, kCommandSetCard, 0x00, 0x05, 0x00, 0xDF, 0x2C, 0x04,
                   0x00, 0x00},
                  kHead + "rfid cmd=83\n"
                          "rfid get Setting Card Content, return ack\n"
                          "rfid AddrH:00 L:05, SiteH:00 L:DF, CardH:2C L:04\n"
                          "rfid userID:5 Site:223 Card:11268\n",
                  kAck,
                  0x01,
                  0,
                  1},
        ChunkCase{"SetCardContentLargestNumbers",
                  RequestFrame(0x00, kCommandSetCard, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                  kHead + "rfid cmd=83\n"
                          "rfid get Setting Card Content, return ack\n"
                          "rfid AddrH:FF L:FF, SiteH:FF L:FF, CardH:FF L:FF\n"
                          "rfid userID:65535 Site:65535 Card:65535\n",
                  kAck, 0x00, 0, 1},
        ChunkCase{"ResetAntiPassBack", RequestFrame(0x06, kCommandClearCards),
                  kHead + "rfid cmd=86\nrfid get Reset Anti-pass-back, return ack\n", kAck, 0x06, 0,
                  1}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Replies that carry the time. Clock and event frames carry the local time, not UTC: these
// tests run in a zone whose offset is not a whole number of hours, so a UTC mix-up shows in two
// fields.

TEST_F(ControllerTest, ClockReplyCarriesLocalTimeAndTheRequestAddress) {
  ScopedTimeZone zone("XST-05:30");
  struct tm local;
  std::string log;
  Bytes reply = ExchangeWithinOneSecond(RequestFrame(0x42, kCommandReadClock), &local, &log);
  EXPECT_EQ(log, kHead + "rfid cmd=24\nrfid get read real time, return ack\n");
  ASSERT_EQ(reply.size(), 19u) << HexDump(reply);
  EXPECT_EQ(HexDump(Bytes(reply.begin(), reply.begin() + 5)), "7E 11 00 03 42");
  EXPECT_EQ(HexDump(Bytes(reply.begin() + 5, reply.begin() + 12)), HexDump(TimeFields(local)));
  EXPECT_EQ(HexDump(Bytes(reply.begin() + 12, reply.begin() + 17)), "66 01 01 00 22");
  EXPECT_TRUE(CheckBytesValid(reply.data(), reply.size())) << HexDump(reply);
}

// Puts a card event in place as the reader thread leaves it.
void SetPendingCard(uint8_t event_code, uint16_t user, uint16_t site, uint16_t card) {
  std::lock_guard<std::mutex> lock(event_mutex);
  EventFrame[kEventCodeAt] = event_code;
  PutField16(EventFrame.data(), kEventUserHighAt, user);
  PutField16(EventFrame.data(), kEventSiteHighAt, site);
  PutField16(EventFrame.data(), kEventCardHighAt, card);
  event_pending = 1;
}

TEST_F(ControllerTest, PendingEventIsReportedAgainUntilRemoved) {
  ScopedTimeZone zone("XST-05:30");
  SetPendingCard(kEventAccepted, 5, 0x1234, 0x5678);

  // Each report has the address and time of its own request and fresh check bytes.
  for (uint8_t address : {0x01, 0x02, 0x01}) {
    SCOPED_TRACE(address);
    struct tm local;
    std::string log;
    Bytes reply = ExchangeWithinOneSecond(RequestFrame(address, kCommandReportEvent), &local, &log);
    EXPECT_EQ(log, kHead + "rfid cmd=25\nrfid get report last event, repost last event\n");
    ASSERT_EQ(reply.size(), 31u) << HexDump(reply);
    EXPECT_EQ(HexDump(Bytes(reply.begin(), reply.begin() + 4)), "7E 1D 00 0B");
    EXPECT_EQ(reply[4], address);
    EXPECT_EQ(reply[12], address);
    EXPECT_EQ(reply[21], address);
    EXPECT_EQ(HexDump(Bytes(reply.begin() + 5, reply.begin() + 12)), HexDump(TimeFields(local)));
    EXPECT_EQ(HexDump(Bytes(reply.begin() + 13, reply.begin() + 21)), "00 05 00 00 00 00 12 34");
    EXPECT_EQ(HexDump(Bytes(reply.begin() + 22, reply.begin() + 29)), "80 56 78 00 00 00 00");
    EXPECT_TRUE(CheckBytesValid(reply.data(), reply.size())) << HexDump(reply);
    EXPECT_EQ(event_pending, 1);
  }

  EXPECT_EQ(HexDump(Exchange(RequestFrame(0x03, kCommandRemoveEvent))), HexDump(kAck));
  EXPECT_EQ(event_pending, 0);
  std::string log;
  EXPECT_EQ(HexDump(Exchange(RequestFrame(0x03, kCommandReportEvent), &log)), HexDump(kAck));
  EXPECT_EQ(log, kHead + "rfid cmd=25\n");
}

// ---------------------------------------------------------------------------------------------
// The table save on a report with nothing pending. Without its conf directory the save fails,
// which shows what a failed save leaves.

TEST_F(ControllerTest, FailedSaveLeavesTheChangesMarkedForTheNextPoll) {
  ASSERT_EQ(rmdir(device_.Path("conf").c_str()), 0);
  Exchange(RequestFrame(0x01, kCommandSetCard, {0x00, 0x05, 0x00, 0xDF, 0x2C, 0x04}));
  ASSERT_EQ(table_dirty, 1);

  // While an event is pending the report is the event, and no save is tried.
  SetPendingCard(kEventRefused, 0, 0x00DF, 0x2C04);
  std::string log;
  EXPECT_EQ(Exchange(RequestFrame(0x01, kCommandReportEvent), &log).size(), 31u);
  EXPECT_EQ(log.find("WriteRfidAuthFile"), std::string::npos) << log;
  EXPECT_EQ(table_dirty, 1);
  Exchange(RequestFrame(0x01, kCommandRemoveEvent));

  const std::string failed_save = kHead +
                                  "rfid cmd=25\n"
                                  "rfid WriteRfidAuthFile\n"
                                  "rfid WriteRfidAuthFile can't open file " +
                                  device_.Path("conf/rfid_auth") +
                                  "\n"
                                  "rfid WriteRfidAuthFile open " +
                                  device_.Path("conf/.rfid_auth.new") +
                                  ": No such file or directory\n";
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE(poll);
    EXPECT_EQ(HexDump(Exchange(RequestFrame(0x01, kCommandReportEvent), &log)), HexDump(kAck));
    EXPECT_EQ(log, failed_save);
    EXPECT_EQ(table_dirty, 1);
  }
  EXPECT_STREQ(UserCardTable[5], "0022311268");
}

// ---------------------------------------------------------------------------------------------
// Storing one card (0x83) and clearing the table (0x86).

struct StoreCase {
  const char* name;
  Bytes chunk;
  int slot;  // -1: nothing stored
  const char* text;
};
void PrintTo(const StoreCase& c, std::ostream* os) {
  *os << c.name;
}

class StoreCardTest : public ControllerTest, public ::testing::WithParamInterface<StoreCase> {};

constexpr int kBystanderSlot = 4321;

TEST_P(StoreCardTest, StoresTheCardCodeInTheUsersSlotOnly) {
  const StoreCase& c = GetParam();
  snprintf(UserCardTable[kBystanderSlot], kSlotSize, "4444444444");
  // An entry already there is replaced.
  if (c.slot >= 0) snprintf(UserCardTable[c.slot], kSlotSize, "9876543210");

  EXPECT_EQ(HexDump(Exchange(c.chunk)), HexDump(kAck));
  EXPECT_EQ(table_dirty, 1);

  int filled = 0;
  for (int i = 0; i < kTableSlots; ++i) filled += UserCardTable[i][0] != 0;
  EXPECT_EQ(filled, c.slot >= 0 ? 2 : 1);
  EXPECT_STREQ(UserCardTable[kBystanderSlot], "4444444444");
  if (c.slot >= 0) {
    std::string want(c.text, strlen(c.text) + 1);
    EXPECT_EQ(std::string(UserCardTable[c.slot], kSlotSize), want);
  }
}

Bytes StoreRequest(uint16_t user, uint16_t site, uint16_t card) {
  return SetCardRequest(0x01, user, site, card);
}

INSTANTIATE_TEST_SUITE_P(
    Cards, StoreCardTest,
    ::testing::Values(
        StoreCase{"Example", StoreRequest(5, 223, 11268), 5, "0022311268"},
        StoreCase{"FirstSlotLargestNumbers", StoreRequest(0, 65535, 65535), 0, "6553565535"},
        StoreCase{"SmallNumbersZeroPadded", StoreRequest(17, 7, 42), 17, "0000700042"},
        StoreCase{"LastSlot", StoreRequest(9999, 1, 2), 9999, "0000100002"},
        StoreCase{"UserBeyondTable", StoreRequest(10000, 1, 2), -1, ""},
        StoreCase{"LargestUser", StoreRequest(65535, 1, 2), -1, ""},
        // Site and card bytes never received read as 0.
        StoreCase{
            "ShortFrame", {kFrameStart, 0x05, 0x01, kCommandSetCard, 0x00, 0x05}, 5, "0000000000"}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

TEST_F(ControllerTest, ResetEmptiesTheWholeTable) {
  for (int slot : {0, 5, 4999, 9999}) snprintf(UserCardTable[slot], kSlotSize, "0022311268");
  EXPECT_EQ(HexDump(Exchange(RequestFrame(0x01, kCommandClearCards))), HexDump(kAck));
  static const char kEmpty[kTableSlots][kSlotSize] = {};
  EXPECT_EQ(memcmp(UserCardTable, kEmpty, sizeof kEmpty), 0);
  EXPECT_EQ(table_dirty, 1);
}

}  // namespace
