// kv610ui end to end when the call-control link fails or ends: a call lost with its connection.
// The test plays the service (see panel_fixture.h).
#include <gtest/gtest.h>

#include <string>

#include "panel_fixture.h"
#include "pictures.h"
#include "sandbox.h"

using namespace panel_e2e;

namespace {

constexpr char kFull[] = "NUMBER=3\nFLOOR=2\nDASH=1\n";
constexpr char kLostLink[] = "Error[0] when recieving Data.restart IPC\n";

using LinkFailureTest = ConnectedPanelTest;

// A ringing or answered call ends with the connection that carried it: idle at the next tick,
// with one line that says why. The other states keep what they show.
TEST_F(LinkFailureTest, CallLostWithTheLink) {
  struct Case {
    const char* name;
    int32_t status;     // the last report before the connection ends
    bool service_gone;  // the service stops listening too
    const char* line;   // what the panel says after the lost link, or null for nothing
    Banner banner;      // after the next (odd) tick
    const char* slots;
  } cases[] = {
      {"ringing", 1, false, "kv610ui debug link lost in STATUS_RING: back to idle\n", kIdle,
       "._....."},
      {"in call", 2, false, "kv610ui debug link lost in STATUS_INCALL: back to idle\n", kIdle,
       "._....."},
      {"in call, service gone for good", 2, true,
       "kv610ui debug link lost in STATUS_INCALL: back to idle\n", kIdle, "._....."},
      // No answer runs out by itself; idle keeps the typed number.
      {"no answer", 3, false, nullptr, kNoAnswer, ".123456"},
      {"idle", 0, false, nullptr, kReady, ".123456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartConnected(kFull);
    Screen(Keys("123456*"));
    Bytes dial;
    ASSERT_TRUE(service_.Read(&dial));
    // An idle report would clear the number: idle here is the state before any report.
    if (c.status != 0) {
      ASSERT_TRUE(service_.Deliver(StatusRecord(c.status)));
    }
    if (c.service_gone) {
      service_.Stop();
      ASSERT_TRUE(WaitForOut(kLostLink)) << PanelOut();
    } else {
      service_.Drop();
    }
    if (c.line != nullptr) {
      ASSERT_TRUE(WaitForOut(c.line)) << PanelOut();
      EXPECT_TRUE(HasLinesInOrder(PanelOut(), std::string(kLostLink) + c.line)) << PanelOut();
    }
    if (!c.service_gone) {
      ASSERT_TRUE(service_.Accept()) << "no reconnect\n" << PanelOut();
    }
    Png png = Screen(Ticks(1));
    EXPECT_STREQ(BannerName(BannerOf(png)), BannerName(c.banner));
    EXPECT_EQ(SlotsOf(png), c.slots);
    if (c.line == nullptr) {
      EXPECT_EQ(PanelOut().find("link lost"), std::string::npos) << PanelOut();
    }
    // The next key is typed, not taken for a hang-up.
    if (c.status == 1 || c.status == 2) {
      EXPECT_EQ(SlotsOf(Screen(Keys("7") + Ticks(2))), ".7_....");
      EXPECT_EQ(PanelOut().find("Sended.cmd:2"), std::string::npos) << PanelOut();
      if (!c.service_gone) {
        EXPECT_TRUE(service_.Quiet(50));
      }
    }
    Finish();
  }
}

}  // namespace

int main(int argc, char** argv) {
  EnterPanelSandbox(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
