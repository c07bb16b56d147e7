// kv610ui end to end, the dial pad: keys in every call state, the records the service receives,
// the factory-reset sequence, both time-outs, and the painted screen, on the headless display
// with the manual clock. The test plays the call-control service (see panel_fixture.h).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "panel_fixture.h"
#include "pictures.h"
#include "sandbox.h"
#include "screen_layout.h"

using namespace panel_e2e;
using sandbox::FileExists;
using sandbox::ReadFile;

namespace {

constexpr char kFull[] = "NUMBER=3\nFLOOR=2\nDASH=1\n";
constexpr char kResetRan[] = "/mnt/reset.ran";
constexpr char kResetFds[] = "/mnt/reset.fds";

// n zero bytes, each after a blank.
std::string Zeros(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += " 00";
  return text;
}

// The records, byte for byte as the service reads them.
const std::string kDial123 = "01 00 00 00 31 32 33 00" + Zeros(28) + " 00 00 00 00";
const std::string kHangUp = "02 00 00 00" + Zeros(36);

using DialPadTest = ConnectedPanelTest;

// "*" in idle: what is dialled, the lines written, and nothing sent when the number is short.
TEST_F(DialPadTest, CallKeyDialsTheTypedNumber) {
  struct Case {
    const char* config;
    const char* keys;
    const char* dialled;  // null: nothing is sent
    const char* lines;
  } cases[] = {
      {"NUMBER=3\n", "123*", "123", "Dial to 123\nSendIPCcmd Data[40] Sended.cmd:1 Number:123\n"},
      {kFull, "12345*", nullptr, "Not filled(5/6) Key_text=12345\n"},
      {kFull, "123456*", "123456", "Dial to 123456\n"},
      {kFull, "#*", nullptr, "Not filled(0/6) Key_text=\n"},
      {kFull, "123#*", nullptr, "Not filled(2/6) Key_text=12\n"},
      // The seventh key starts the number again.
      {kFull, "1234567*", nullptr, "clean key buffer\nNot filled(1/6) Key_text=7\n"},
      {"NUMBER=3\n", "123456*", "456", "clean key buffer\nDial to 456\n"},
      // "0" alone is the short number, unless one digit is the whole number.
      {kFull, "0*", "00011", "Dial to 00011\nSendIPCcmd Data[40] Sended.cmd:1 Number:00011\n"},
      {"NUMBER=1\n", "0*", "0", "Dial to 0\n"},
      {kFull, "00*", nullptr, "Not filled(2/6) Key_text=00\n"},
      // Code 66 is the "8" key.
      {"NUMBER=3\n", "1B2*", "182", "Dial to 182\n"},
      // No field configured: every key replaces the number, and "*" dials what is there.
      {"", "12*", "2", "clean key buffer\nclean key buffer\nDial to 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " keys " + c.keys);
    StartConnected(c.config);
    Screen(Keys(c.keys));
    if (c.dialled != nullptr) {
      Bytes record;
      ASSERT_TRUE(service_.Read(&record));
      EXPECT_EQ(HexDump(record), HexDump(Record(1, c.dialled)));
    }
    EXPECT_TRUE(service_.Quiet(50)) << "more than one record";
    EXPECT_TRUE(HasLinesInOrder(PanelOut(), c.lines)) << PanelOut();
    Finish();
  }
}

TEST_F(DialPadTest, DialOf123IsTheDocumentedRecord) {
  StartConnected("NUMBER=3\n");
  Png png = Screen(Keys("123*"));
  Bytes record;
  ASSERT_TRUE(service_.Read(&record));
  EXPECT_EQ(HexDump(record), kDial123);
  // Only the service moves the panel on: the number stays, the banner says ready.
  EXPECT_STREQ(BannerName(BannerOf(png)), "ready");
  EXPECT_EQ(SlotsOf(png), ".123...");
  Finish();
}

// A key in each call state, with "12" typed before the call.
TEST_F(DialPadTest, KeysInTheCallStates) {
  struct Case {
    int32_t status;
    const char* key;
    bool hang_up;
    const char* lines;
    Banner banner;      // after the key and one (odd) tick
    const char* slots;  // the same
  } cases[] = {
      // Ringing: hang up and back to idle, nothing typed.
      {1, "5", true, "SendIPCcmd Data[40] Sended.cmd:2 Number:\nResetUIToIdle\n", kIdle, "._....."},
      {1, "*", true, "ResetUIToIdle\n", kIdle, "._....."},
      // In call: hang up, the call banner stays until the service says otherwise.
      {2, "5", true, "SendIPCcmd Data[40] Sended.cmd:2 Number:\n", kInCall, "._....."},
      {2, "B", true, "SendIPCcmd Data[40] Sended.cmd:2 Number:\n", kInCall, "._....."},
      // No answer: back to idle, and the key counts as typed there.
      {3, "*", false, "Not filled(0/6) Key_text=\n", kIdle, "._....."},
      {3, "4", false, "", kIdle, ".4_...."},
      {3, "#", false, "", kIdle, "._....."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " key " + c.key);
    StartConnected(kFull);
    Screen(Keys("12"));
    ASSERT_TRUE(service_.Deliver(StatusRecord(c.status)));
    Png png = Screen(Keys(c.key) + Ticks(1));
    if (c.hang_up) {
      Bytes record;
      ASSERT_TRUE(service_.Read(&record));
      EXPECT_EQ(HexDump(record), kHangUp);
    }
    EXPECT_TRUE(service_.Quiet(50));
    EXPECT_TRUE(HasLinesInOrder(PanelOut(), c.lines)) << PanelOut();
    if (c.status != 1) {
      EXPECT_EQ(PanelOut().find("ResetUIToIdle"), std::string::npos);
    }
    EXPECT_STREQ(BannerName(BannerOf(png)), BannerName(c.banner));
    EXPECT_EQ(SlotsOf(png), c.slots);
    Finish();
  }
}

// Every key in a call hangs up again; the panel stays in the call until the service ends it.
TEST_F(DialPadTest, EveryKeyInACallHangsUp) {
  StartConnected(kFull);
  ASSERT_TRUE(service_.Deliver(StatusRecord(2)));
  Screen(Keys("1*#"));
  for (int i = 0; i < 3; ++i) {
    Bytes record;
    ASSERT_TRUE(service_.Read(&record)) << i;
    EXPECT_EQ(HexDump(record), kHangUp);
  }
  ASSERT_TRUE(service_.Deliver(StatusRecord(0)));
  Png png = Screen(Ticks(1));
  EXPECT_STREQ(BannerName(BannerOf(png)), "idle");
  Finish();
}

// The factory-reset sequence counts only as the first ten keys since the reset buffer was last
// emptied, followed by "*". The script runs in the background and holds none of the panel's
// descriptors, its connection to the service least of all.
TEST_F(DialPadTest, FactoryResetSequence) {
  sandbox::WriteScript("default.sh", std::string("readlink /proc/$$/fd/* > ") + kResetFds +
                                         "\ntouch " + kResetRan + "\n");
  struct Case {
    const char* keys;
    bool runs;
    const char* lines;
  } cases[] = {
      {"7305581149*", true,
       "Key_text_reset:7305581149 matched reset to default\nKey_text_reset buffer:7305581149\n"
       "Not filled(4/6) Key_text=1149\n"},
      // One key more before it shifts the block of ten.
      {"57305581149*", false, "clean Key_text_reset buffer\nNot filled(5/6) Key_text=81149\n"},
      {"7305581148*", false, "Key_text_reset buffer:7305581148\n"},
      {"7305581149#*", false, "Not filled(3/6) Key_text=114\n"},
      {"73055811*49*", false, "Not filled(2/6) Key_text=11\nNot filled(4/6) Key_text=1149\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    unlink(kResetRan);
    unlink(kResetFds);
    StartConnected(kFull);
    Screen(Keys(c.keys));
    std::string out = PanelOut();
    EXPECT_TRUE(HasLinesInOrder(out, c.lines)) << out;
    EXPECT_EQ(out.find("matched reset to default") != std::string::npos, c.runs) << out;
    if (c.runs) {
      ASSERT_TRUE(
          WaitUntil([] { return FileExists(kResetRan); }, 5000, std::chrono::milliseconds(2)))
          << "the reset script did not run";
      std::string fds = ReadFile(kResetFds);
      for (const char* held : {"socket:", "pipe:", "anon_inode:", "control"}) {
        EXPECT_EQ(fds.find(held), std::string::npos) << held << " in\n" << fds;
      }
    } else {
      EXPECT_EQ(out.find("Key_text_reset:"), std::string::npos) << out;
    }
    Finish();
  }
}

// Idle input goes at the 30th tick after the first tick that saw it; more keys do not postpone
// it.
TEST_F(DialPadTest, IdleInputIsClearedAtTheThirtiethTick) {
  StartConnected(kFull);
  Screen(Keys("1") + Ticks(10) + Keys("2"));
  Png before = Screen(Ticks(19));  // 29 ticks
  EXPECT_EQ(SlotsOf(before), ".12_...");
  Png at = Screen(Ticks(1));  // 30 ticks, even: no cursor
  EXPECT_EQ(SlotsOf(at), ".......");
  EXPECT_STREQ(BannerName(BannerOf(at)), "idle");
  Screen(Keys("*"));
  EXPECT_TRUE(HasLinesInOrder(PanelOut(), "Not filled(0/6) Key_text=\n")) << PanelOut();
  // With nothing typed the count stays at zero: new input gets its full 30 ticks again.
  Png again = Screen(Ticks(40) + Keys("3") + Ticks(29));
  EXPECT_EQ(SlotsOf(again), ".3_....");
  EXPECT_EQ(SlotsOf(Screen(Ticks(1))), ".......");
  Finish();
}

// The no-answer screen goes at the 10th tick of the one time-out counter: counted from zero after
// ringing, but continuing the idle count after a direct move from idle with input.
TEST_F(DialPadTest, NoAnswerEndsAtTheTenthTick) {
  struct Case {
    const char* name;
    bool ring_first;
    int idle_ticks;  // ticks with input in idle before the status report
    int ticks_left;  // ticks of no answer before the 10th
  } cases[] = {
      {"after ringing", true, 3, 9},
      {"straight from idle with input", false, 4, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartConnected(kFull);
    Screen(Keys("12") + Ticks(c.idle_ticks));
    if (c.ring_first) {
      ASSERT_TRUE(service_.Deliver(StatusRecord(1)));
      Screen(Ticks(2));
    }
    ASSERT_TRUE(service_.Deliver(StatusRecord(3)));
    Png before = Screen(Ticks(c.ticks_left));
    EXPECT_STREQ(BannerName(BannerOf(before)), "no answer");
    EXPECT_EQ(SlotsOf(before).substr(1, 2), "12");
    Png at = Screen(Ticks(1));
    EXPECT_STREQ(BannerName(BannerOf(at)), "idle");
    EXPECT_EQ(SlotsOf(at).find_first_of("0123456789"), std::string::npos) << SlotsOf(at);
    Finish();
  }
}

// The banner follows the call status, and in idle how far the fields are filled.
TEST_F(DialPadTest, BannerTable) {
  struct Step {
    const char* keys;
    Banner banner;
  };
  struct Case {
    const char* config;
    std::vector<Step> steps;  // keys added one after the other
  } cases[] = {
      {kFull,
       {{"", kIdle}, {"12", kIdle}, {"3", kFloor2}, {"4", kFloor2}, {"5", kDash}, {"6", kReady}}},
      {"NUMBER=3\nFLOOR=1\nDASH=1\n", {{"12", kIdle}, {"3", kFloor1}, {"4", kDash}, {"5", kReady}}},
      {"NUMBER=3\nFLOOR=2\nDASH=0\n",
       {{"3", kIdle}, {"12", kFloor2}, {"4", kFloor2}, {"5", kReady}}},
      {"NUMBER=4\nFLOOR=1\nDASH=0\n", {{"123", kIdle}, {"4", kFloor1}, {"5", kReady}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    StartConnected(c.config);
    std::string typed;
    for (const Step& s : c.steps) {
      typed += s.keys;
      Png png = Screen(Keys(s.keys));
      EXPECT_STREQ(BannerName(BannerOf(png)), BannerName(s.banner)) << "typed " << typed;
    }
    Finish();
  }
}

// A status report shows at the next tick, with the digits typed before the call under the call
// banners; idle clears them.
TEST_F(DialPadTest, CallBannersShowAtTheNextTick) {
  struct Step {
    int32_t status;
    Banner banner;
    const char* slots;  // after the (odd) tick
  } steps[] = {
      {1, kRing, ".12_..."},
      {2, kInCall, ".12_..."},
      {3, kNoAnswer, ".12_..."},
      {0, kIdle, "._....."},
  };
  StartConnected(kFull);
  Banner shown = kIdle;
  Screen(Keys("12") + Ticks(1));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.status);
    ASSERT_TRUE(service_.Deliver(StatusRecord(s.status)));
    // The receiver asks for no repaint: the screen is as before until the tick.
    Png before = Screen();
    EXPECT_STREQ(BannerName(BannerOf(before)), BannerName(shown));
    // Two ticks, so that the cursor is shown again.
    Png after = Screen(Ticks(2));
    EXPECT_STREQ(BannerName(BannerOf(after)), BannerName(s.banner));
    EXPECT_EQ(SlotsOf(after), s.slots);
    shown = s.banner;
  }
  Finish();
}

// Where the digits and the cursor go: each field right-aligned against its label.
TEST_F(DialPadTest, DigitSlotsAndCursor) {
  struct Case {
    const char* config;
    const char* keys;
    const char* even;  // slots on an even tick
    const char* odd;   // and on the odd one after it
  } cases[] = {
      {kFull, "", ".......", "._....."},
      {kFull, "12", ".12....", ".12_..."},
      {kFull, "1234", ".1234..", ".1234_."},
      {kFull, "123456", ".123456", ".123456"},
      {"NUMBER=4\nFLOOR=1\nDASH=0\n", "", ".......", "_......"},
      {"NUMBER=4\nFLOOR=1\nDASH=0\n", "1234", "1234...", "1234._."},
      {"NUMBER=4\nFLOOR=1\nDASH=0\n", "12345", "1234.5.", "1234.5."},
      {"FLOOR=2\n", "", ".......", "...._.."},
      {"NUMBER=2\nDASH=1\n", "12", "..12...", "..12.._"},
      // A key that is no digit leaves its box empty; the cursor moves on past it.
      {kFull, "1A2", ".1.2...", ".1.2_.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " keys " + c.keys);
    StartConnected(c.config);
    Png even = Screen(Keys(c.keys));  // before any tick
    EXPECT_EQ(SlotsOf(even), c.even);
    Png odd = Screen(Ticks(1));
    EXPECT_EQ(SlotsOf(odd), c.odd);
    EXPECT_EQ(SlotsOf(Screen(Ticks(1))), c.even);
    Finish();
  }
}

// A digit fills exactly its box in its slot, over the background, keyed corner included.
TEST_F(DialPadTest, DigitBox) {
  StartConnected(kFull);
  Png png = Screen(Keys("7"));
  ASSERT_EQ(png.width, 480);
  const int x = SlotX(1);  // the first digit of a three-digit number
  const int y = PanelLayout[LAYOUT_DIGIT_Y];
  const int w = PanelLayout[LAYOUT_DIGIT_WIDTH];
  const int h = PanelLayout[LAYOUT_DIGIT_HEIGHT];
  Rgb8 seven = DigitColour(7);
  struct Point {
    int x, y;
    Rgb8 colour;
  } points[] = {
      {x + 20, y, seven},           {x + w - 1, y + h - 1, seven}, {x + 17, y + 20, seven},
      {x + 20, y - 1, kBackground}, {x + 20, y + h, kBackground},  {x - 1, y + 30, kBackground},
      {x + w, y + 30, kBackground}, {x + 4, y + 4, kBackground},  // the keyed corner
  };
  for (const Point& p : points) {
    EXPECT_TRUE(Near(png.At(p.x, p.y), p.colour))
        << p.x << "," << p.y << " " << Show(png.At(p.x, p.y));
  }
  Finish();
}

}  // namespace

int main(int argc, char** argv) {
  EnterPanelSandbox(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
