// kv610ui end to end when the call-control link fails or ends: a call lost with its connection, a
// dial that cannot be sent, and the panel's own client socket file in /tmp. The test plays the
// service (see panel_fixture.h).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

// A dial that does not go out shows the no-answer screen for its full 10 ticks, whatever the idle
// count had reached, with the send's own error line; then the panel is idle with nothing typed.
TEST_F(LinkFailureTest, DialThatCannotBeSentShowsNoAnswer) {
  struct Case {
    const char* name;
    bool connected;    // to a service that has shut its reading side; else no service at all
    const char* keys;  // before "*"
    int idle_ticks;    // ticks between them and "*"
    const char* dialled;
    const char* error;
  } cases[] = {
      {"no service", false, "123", 0, "123", "Error[107] when Sending Data.\n"},
      {"no service, the short number", false, "0", 0, "00011", "Error[107] when Sending Data.\n"},
      {"no service, late in the idle count", false, "123", 25, "123",
       "Error[107] when Sending Data.\n"},
      {"service stopped reading", true, "123", 3, "123", "Error[32] when Sending Data.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.connected) {
      StartConnected("NUMBER=3\n");
      ASSERT_EQ(shutdown(service_.connection(), SHUT_RD), 0);
    } else {
      Configure("NUMBER=3\n");
      ASSERT_TRUE(StartPanel(&panel_));
      ASSERT_TRUE(WaitForOut("when connecting...\n")) << PanelOut();
    }
    Screen(Keys(c.keys) + Ticks(c.idle_ticks));
    Screen(Keys("*"));
    EXPECT_TRUE(HasLinesInOrder(PanelOut(), "Dial to " + std::string(c.dialled) + "\n" + c.error))
        << PanelOut();
    Png before = Screen(Ticks(9));
    EXPECT_STREQ(BannerName(BannerOf(before)), "no answer");
    EXPECT_EQ(SlotsOf(before).substr(1, strlen(c.keys)), c.keys);
    Png at = Screen(Ticks(1));
    EXPECT_STREQ(BannerName(BannerOf(at)), "idle");
    EXPECT_EQ(SlotsOf(at).find_first_of("0123456789"), std::string::npos) << SlotsOf(at);
    Finish();
  }
}

// The panel's client socket files in /tmp.
std::vector<std::string> ClientFiles() {
  std::vector<std::string> names;
  DIR* dir = opendir("/tmp");
  if (dir == nullptr) return names;
  while (struct dirent* e = readdir(dir)) {
    if (std::string(e->d_name).rfind("scktmp", 0) == 0) names.push_back(e->d_name);
  }
  closedir(dir);
  return names;
}

std::string ClientFileOf(pid_t pid) {
  char name[32];
  snprintf(name, sizeof name, "scktmp%05d", static_cast<int>(pid));
  return name;
}

using Names = std::vector<std::string>;

// The client socket file is there while a connection is up, and gone when the link closes and
// when the panel ends, a failed start included.
TEST_F(LinkFailureTest, ClientSocketFileGoesWithTheLink) {
  // Those of panels that other tests in this process killed.
  for (const std::string& name : ClientFiles()) unlink(("/tmp/" + name).c_str());
  Configure(kFull);
  struct Case {
    const char* name;
    std::function<void()> reach;  // from a connected panel
    bool file_stays;              // the file is there in the state reached
  } cases[] = {
      {"connected", [] {}, true},
      {"connected again after a lost link",
       [this] {
         service_.Drop();
         ASSERT_TRUE(service_.Accept());
       },
       true},
      {"service gone, in the pause",
       [this] {
         service_.Stop();
         ASSERT_TRUE(WaitForOut("when connecting...\n")) << PanelOut();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartConnected(kFull);
    EXPECT_EQ(ClientFiles(), Names{ClientFileOf(panel_.pid)});
    ASSERT_NO_FATAL_FAILURE(c.reach());
    EXPECT_EQ(ClientFiles(), c.file_stays ? Names{ClientFileOf(panel_.pid)} : Names{});
    Finish();
    EXPECT_EQ(ClientFiles(), Names{});
  }

  // A start that fails on a missing picture, with the receiver connected or on its way.
  unlink((std::string(kWorkDir) + "/res/dash.jpg").c_str());
  ASSERT_TRUE(service_.Listen());
  ASSERT_TRUE(StartPanel(&panel_));
  int status = WaitExit(&panel_, 5000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(ClientFiles(), Names{});
  service_.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  EnterPanelSandbox(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
