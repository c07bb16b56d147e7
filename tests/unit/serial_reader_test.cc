// Card frames from the serial reader: framing, decoding, and how one read becomes the pending
// event.
#include <algorithm>
#include <cstring>
#include <string>

#include <ostream>

#include <gtest/gtest.h>

#include "controller_support.h"
#include "device_files.h"
#include "frames.h"
#include "rfid_state.h"
#include "script_run.h"
#include "serial_reader.h"
#include "test_support.h"

namespace {

// STX, the eight site and card characters, two bytes nobody reads, ETX.
Bytes CardFrame(const std::string& eight) {
  Bytes f(kSerialFrameSize, 0);
  f[kStxAt] = kStx;
  std::copy(eight.begin(), eight.end(), f.begin() + kSiteTextAt);
  f[kUnreadAt] = 'X';
  f[kUnreadAt + 1] = 'Y';
  f[kEtxAt] = kEtx;
  return f;
}

struct FramingCase {
  const char* name;
  Bytes frame;
  bool accepted;
};
void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.name;
}

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, StxFirstAndEtxLast) {
  ASSERT_EQ(GetParam().frame.size(), kSerialFrameSize);
  EXPECT_EQ(IsCardFrame(GetParam().frame.data()), GetParam().accepted);
}

Bytes WithByte(Bytes b, size_t i, uint8_t v) {
  b[i] = v;
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FramingTest,
    ::testing::Values(
        FramingCase{"Card", CardFrame("00DF2C04"), true},
        // The content between the two is not the framing's business.
        FramingCase{"AnyContent",
                    WithByte(CardFrame(std::string("\x01\xFF\x00zzzzz", 8)), kUnreadAt, kStx),
                    true},
        FramingCase{"NoStx", WithByte(CardFrame("00DF2C04"), kStxAt, kEtx), false},
        FramingCase{"NoEtx", WithByte(CardFrame("00DF2C04"), kEtxAt, kStx), false},
        FramingCase{"EtxOneEarly",
                    WithByte(WithByte(CardFrame("00DF2C04"), kEtxAt - 1, kEtx), kEtxAt, 0), false},
        FramingCase{"Zeros", Bytes(kSerialFrameSize, 0), false}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

struct DecodeCase {
  const char* name;
  std::string eight;  // offsets 1..8
  long site, card;
  const char* card_code;
  uint8_t site_high, site_low, card_high, card_low;
};
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Each number and each byte is read by itself by strtol base 16, so a text that is not four
// clean hex digits gives numbers and bytes that do not agree; card_code is ten characters
// whatever the text.
TEST_P(DecodeTest, NumbersBytesAndCardCode) {
  const DecodeCase& c = GetParam();
  Bytes frame = CardFrame(c.eight);
  CardFields out;
  memset(&out, 0x55, sizeof out);
  DecodeCardFrame(frame.data(), &out);
  EXPECT_EQ(out.site_number, c.site);
  EXPECT_EQ(out.card_number, c.card);
  EXPECT_EQ(std::string(out.card_code, strnlen(out.card_code, sizeof out.card_code)), c.card_code);
  EXPECT_EQ(strnlen(out.card_code, sizeof out.card_code), 10u);
  EXPECT_EQ(HexDump({out.site_high, out.site_low, out.card_high, out.card_low}),
            HexDump({c.site_high, c.site_low, c.card_high, c.card_low}));
  EXPECT_EQ(HexDump(ToBytes(reinterpret_cast<const uint8_t*>(out.site_text), 5)),
            HexDump(Concat(Bytes(c.eight.begin(), c.eight.begin() + 4), {0})));
  EXPECT_EQ(HexDump(ToBytes(reinterpret_cast<const uint8_t*>(out.card_text), 5)),
            HexDump(Concat(Bytes(c.eight.begin() + 4, c.eight.end()), {0})));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DecodeTest,
    ::testing::Values(
        DecodeCase{"Example", "00DF2C04", 223, 11268, "0022311268", 0x00, 0xDF, 0x2C, 0x04},
        DecodeCase{"LowerCase", "00df2c04", 223, 11268, "0022311268", 0x00, 0xDF, 0x2C, 0x04},
        DecodeCase{"Largest", "FFFFFFFF", 65535, 65535, "6553565535", 0xFF, 0xFF, 0xFF, 0xFF},
        DecodeCase{"StopsAtNonHexDigit", "12G40001", 0x12, 1, "0001800001", 0x12, 0x00, 0x00, 0x01},
        DecodeCase{"Negative", "-FFF0001", -4095, 1, "-409500001", 0xF1, 0xFF, 0x00, 0x01},
        DecodeCase{"BothNegative", "-FFF-FFF", -4095, -4095, "-4095-4095", 0xF1, 0xFF, 0xF1, 0xFF},
        DecodeCase{"HexPrefix", "0x1F0001", 0x1F, 1, "0003100001", 0x00, 0x1F, 0x00, 0x01},
        DecodeCase{"SpaceAndPlus", " +1A\t-01", 0x1A, -1, "00026-0001", 0x00, 0x1A, 0x00, 0x01},
        DecodeCase{"NoDigits", "    zzzz", 0, 0, "0000000000", 0x00, 0x00, 0x00, 0x00},
        DecodeCase{"ZeroBytes", std::string(8, '\0'), 0, 0, "0000000000", 0x00, 0x00, 0x00, 0x00}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// One read, from serial_frame to the pending event. The device scripts live in a scratch tree;
// without them the control script cannot switch the reader off and the card-check script refuses
// every card.

class SerialReadTest : public ::testing::Test {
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

  std::string Read(const Bytes& frame, int count) {
    memcpy(serial_frame, frame.data(), frame.size());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();  // the shell's complaints about the missing scripts
    HandleSerialRead(count);
    testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
  }

  std::string ShortCommand(const std::string& card_code) {
    return std::string(DeviceFiles().short_script) + " " + card_code + " >> /dev/null";
  }

  ScratchDevice device_;
};

// The event frame as the reader leaves it for card 00DF 2C04.
Bytes EventForCard00DF2C04(uint8_t code, uint16_t user) {
  Bytes frame(kEventFrameTemplate.begin(), kEventFrameTemplate.end());
  frame[kEventCodeAt] = code;
  PutField16(frame.data(), kEventUserHighAt, user);
  PutField16(frame.data(), kEventSiteHighAt, 0x00DF);
  PutField16(frame.data(), kEventCardHighAt, 0x2C04);
  return frame;
}

TEST_F(SerialReadTest, RefusedCardBecomesThePendingEvent) {
  // The user number of an earlier accepted card stays in the frame.
  PutField16(EventFrame.data(), kEventUserHighAt, 0x0102);
  std::string log = Read(CardFrame("00DF2C04"), kSerialFrameSize);
  EXPECT_EQ(log,
            "RFID Data is available on a port  ttyS0 \r\n"
            "size:12 data_byte:02 30 30 44 46 32 43 30 34 58 59 03\n"
            "RFID zt44 get UID HEX with Site:Card:00DF 2C04\n"
            "RFID zt44 get UUID:0022311268\n"
            "RFID zt44 get UID Site Hi:00 Lo:DF Card Hi:2C Lo:04\n"
            "RFID zt44 exec:" +
                ShortCommand("0022311268") + "\n");
  EXPECT_EQ(ScriptRecorder::Calls(), std::vector<std::string>{ShortCommand("0022311268")});
  EXPECT_EQ(HexDump(Bytes(EventFrame.begin(), EventFrame.end())),
            HexDump(EventForCard00DF2C04(kEventRefused, 0x0102)));
  EXPECT_EQ(event_pending, 1);
  EXPECT_EQ(HexDump(ToBytes(serial_frame, kSerialFrameSize)), HexDump(Bytes(kSerialFrameSize, 0)));
}

TEST_F(SerialReadTest, RejectedBlockIsKeptAndCompletedByAShortRead) {
  Bytes block = CardFrame("00DF2C04");
  block[kStxAt] = 0x00;
  std::string log = Read(block, kSerialFrameSize);
  EXPECT_EQ(log,
            "RFID Data is available on a port  ttyS0 \r\n"
            "size:12 data_byte:00 30 30 44 46 32 43 30 34 58 59 03\n");
  EXPECT_TRUE(ScriptRecorder::Calls().empty());
  EXPECT_EQ(event_pending, 0);
  EXPECT_EQ(HexDump(ToBytes(serial_frame, kSerialFrameSize)), HexDump(block));

  // A one-byte read puts STX in front of the kept bytes.
  log = Read({kStx}, 1);
  EXPECT_NE(log.find("size:1 data_byte:02 30 30 44"), std::string::npos) << log;
  EXPECT_EQ(ScriptRecorder::Calls().size(), 1u);
  EXPECT_EQ(event_pending, 1);
  EXPECT_EQ(EventFrame[kEventSiteLowAt], 0xDF);
}

// A reader at the wrong speed, or noise, gives nothing but blocks that are no frame: one line says
// so after ten in a row, and again only after a real frame came between.
TEST_F(SerialReadTest, TenReadsInARowWithoutAFrameAreTold) {
  const std::string kTold =
      "RFID 10 reads in a row were no card frames: check the reader's wiring and that it sends at "
      "19200 baud, 8N1\r\n";
  Bytes noise(kSerialFrameSize, 0x55);
  std::string log;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    log.clear();
    for (int i = 0; i < 25; ++i) log += Read(noise, kSerialFrameSize);
    size_t first = log.find(kTold);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(kTold, first + 1), std::string::npos) << "told twice";
    Read(CardFrame("00DF2C04"), kSerialFrameSize);
  }
}

// What the device's scripts answer decides the event: the card check names an accepted card's
// user, and the control script can switch the reader off before anything else happens.
struct AnswerCase {
  const char* name;
  const char* control;  // RFIDControl.sh's first line
  const char* check;    // CheckCard.sh's first line
  bool pending;         // a card event is pending afterwards
  uint8_t code;
  uint16_t user;
};
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class ScriptAnswerTest : public SerialReadTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ScriptAnswerTest, DecideTheEvent) {
  const AnswerCase& c = GetParam();
  const std::string asked = device_.Path("checkcard.asked");
  ASSERT_TRUE(device_.WriteScript("RFIDControl.sh", std::string("echo '") + c.control + "'\n"));
  ASSERT_TRUE(device_.WriteScript("CheckCard.sh",
                                  "echo \"$1\" >> " + asked + "\necho '" + c.check + "'\n"));
  // An earlier accepted card's user, which a refused card leaves in place.
  PutField16(EventFrame.data(), kEventUserHighAt, 0x0102);

  Read(CardFrame("00DF2C04"), kSerialFrameSize);
  EXPECT_EQ(event_pending, c.pending ? 1 : 0);
  EXPECT_EQ(HexDump(ToBytes(serial_frame, kSerialFrameSize)), HexDump(Bytes(kSerialFrameSize, 0)));
  std::string checked;
  if (!c.pending) {
    EXPECT_TRUE(ScriptRecorder::Calls().empty());
    EXPECT_FALSE(ReadWholeFile(asked, &checked)) << "the card was checked: " << checked;
    return;
  }
  EXPECT_EQ(ScriptRecorder::Calls(), std::vector<std::string>{ShortCommand("0022311268")});
  ASSERT_TRUE(ReadWholeFile(asked, &checked));
  EXPECT_EQ(checked, "0022311268\n");
  EXPECT_EQ(HexDump(Bytes(EventFrame.begin(), EventFrame.end())),
            HexDump(EventForCard00DF2C04(c.code, c.user)));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ScriptAnswerTest,
    ::testing::Values(
        AnswerCase{"Refused", "ENABLE", "Error: unknown card", true, kEventRefused, 0x0102},
        AnswerCase{"AcceptedForItsUser", "ENABLE", "517:flat 12", true, kEventAccepted, 517},
        AnswerCase{"AcceptedWithoutUser", "ENABLE", "OK", true, kEventAccepted, 1},
        AnswerCase{"ReaderSwitchedOff", "DISABLE", "517:flat 12", false, 0, 0}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

}  // namespace
