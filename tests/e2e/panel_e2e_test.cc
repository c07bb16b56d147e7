// kv610ui end to end: start-up, layout, pictures and shutdown of the real binary on the headless
// display with the manual clock (see panel_fixture.h).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "image_set.h"
#include "panel_fixture.h"
#include "pictures.h"
#include "sandbox.h"
#include "screen_layout.h"

using namespace panel_e2e;
using sandbox::CountOf;
using sandbox::ReadFile;
using sandbox::WriteFile;

namespace {

// The repository's own pictures, copied in before /tmp is covered: the build may live under it.
constexpr char kRealPictures[] = "/mnt/real-res";

// The labels of the configured fields over the background, on the first frame (before any tick)
// and after ticks have repainted everything below the top rows.
TEST_F(PanelTest, ShowsTheBackgroundAndTheLabelsOfConfiguredFields) {
  struct Case {
    const char* config;
    bool number, floor, dash;
  } cases[] = {
      {"NUMBER=3\nFLOOR=2\nDASH=1\n", true, true, true},
      {"NUMBER=4\nFLOOR=1\nDASH=0\n", true, true, false},
      {"NUMBER=2\n", true, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    WriteFile(kConfig, c.config);
    ASSERT_TRUE(StartPanel(&panel_));
    for (const char* when : {"first frame", "after ticks"}) {
      SCOPED_TRACE(when);
      if (std::string(when) == "after ticks") {
        ASSERT_TRUE(Control("advance 1500\n"));
      }
      Png png;
      ASSERT_TRUE(Snap(&png));
      ASSERT_EQ(png.width, 480);
      ASSERT_EQ(png.height, 272);
      EXPECT_TRUE(Near(png.At(20, 200), kBackground)) << Show(png.At(20, 200));
      struct Label {
        int x;
        bool shown;
        Rgb8 colour;
      } labels[] = {{PanelLayout[LAYOUT_NUMBER_LABEL_X], c.number, kNumberLabel},
                    {PanelLayout[LAYOUT_FLOOR_LABEL_X], c.floor, kFloorLabel},
                    {PanelLayout[LAYOUT_DASH_LABEL_X], c.dash, kDashLabel}};
      const int label_y = PanelLayout[LAYOUT_DIGIT_Y] + kLabelDrop;
      for (const Label& l : labels) {
        Rgb8 body = png.At(l.x + 30, label_y + 30);
        Rgb8 corner = png.At(l.x + 4, label_y + 4);
        EXPECT_TRUE(Near(body, l.shown ? l.colour : kBackground)) << l.x << " " << Show(body);
        // The keyed corner lets the background through.
        EXPECT_TRUE(Near(corner, kBackground)) << l.x << " " << Show(corner);
      }
    }
    EXPECT_EQ(ClosePanel(&panel_), 0) << PanelOut() << PanelErr();
  }
}

TEST_F(PanelTest, LogsTheLayoutCounts) {
  struct Case {
    const char* config;  // null: no file
    const char* lines;
  } cases[] = {
      {"NUMBER=3\nFLOOR=2\nDASH=1\n", "Max Number:3\nMax Floor:2\nMax Dash:1\n"},
      {nullptr, "can't open /mnt/sdcard/mg/kv610.conf\nMax Number:0\nMax Floor:0\nMax Dash:0\n"},
      {"NUMBER=7\nFLOOR=-1\n",
       "NUMBER count 7 is more than the screen shows; using 4\nMax Number:4\n"
       "FLOOR count -1 is negative; using 0\nMax Floor:0\nMax Dash:0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    unlink(kConfig);
    if (c.config != nullptr) WriteFile(kConfig, c.config);
    ASSERT_TRUE(StartPanel(&panel_));
    Png png;
    ASSERT_TRUE(Snap(&png));  // running: the counts are printed by then
    // The receiver's connection lines may come between them.
    EXPECT_TRUE(HasLinesInOrder(PanelOut(), c.lines)) << PanelOut();
    EXPECT_EQ(ClosePanel(&panel_), 0);
  }
}

// A picture that cannot be loaded ends the panel with -1 before the window is shown.
TEST_F(PanelTest, MissingOrBrokenPictureEndsWithMinusOne) {
  WriteFile(kConfig, "NUMBER=3\nFLOOR=2\nDASH=1\n");
  struct Case {
    const char* file;
    const char* content;  // null: removed
  } cases[] = {
      {"logo.jpg", nullptr},
      {"dash.jpg", nullptr},
      {"5.jpg", "not a picture"},
      {"main.jpg", "\xFF\xD8\xFF\xE0 truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFixturePictures();
    std::string path = std::string(kWorkDir) + "/res/" + c.file;
    if (c.content == nullptr) {
      unlink(path.c_str());
    } else {
      WriteFile(path, c.content);
    }
    ASSERT_TRUE(StartPanel(&panel_));
    int status = WaitExit(&panel_, 5000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_NE(PanelOut().find("Max Dash:1\n"), std::string::npos) << PanelOut();
  }
}

// An engine that cannot start ends the panel with 1 and one line naming it.
TEST_F(PanelTest, EngineThatCannotStartEndsWithOne) {
  WriteFile(kConfig, "NUMBER=3\n");
  struct Case {
    std::string env;
    const char* named;
  } cases[] = {
      {"KVGUI_DISPLAY=teletype", "teletype"},
      {"KVGUI_DISPLAY=fbdev:/mnt/no-such-fb", "fbdev"},
      {"KVGUI_INPUT=evdev:/mnt/no-such-input", "evdev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    ASSERT_TRUE(StartPanel(&panel_, {c.env}));
    int status = WaitExit(&panel_, 5000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string err = PanelErr();
    EXPECT_EQ(CountOf(err, "\n"), 1) << err;
    EXPECT_NE(err.find(c.named), std::string::npos) << err;
    EXPECT_EQ(PanelOut(), "");
  }
}

// A service that accepts and never answers: the receiver sits in a receive.
int ListenForPanel() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/tmp/kv610ipc");
  unlink(addr.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Closing the window ends the panel with 0 at once, whether the receiver is waiting out its
// pause before a retry or blocked in a receive on a live connection.
TEST_F(PanelTest, CloseEndsPromptlyInEveryLinkState) {
  WriteFile(kConfig, "NUMBER=3\nFLOOR=2\nDASH=1\n");
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "connected" : "no service");
    int listener = service ? ListenForPanel() : -1;
    if (service) {
      ASSERT_GE(listener, 0);
    }
    ASSERT_TRUE(StartPanel(&panel_));
    const char* waiting = service ? "kel debug IPC recv\n" : "when connecting...\n";
    ASSERT_TRUE(WaitUntil([&] { return PanelOut().find(waiting) != std::string::npos; }, 5000))
        << PanelOut();
    ASSERT_TRUE(Control("close\n"));
    ASSERT_NO_FATAL_FAILURE(ExpectPromptExit(&panel_));
    if (listener >= 0) close(listener);
  }
}

// The repository's own pictures load and key on the headless screen.
TEST_F(PanelTest, RunsWithTheShippedPictures) {
  WriteFile(kConfig, "NUMBER=3\nFLOOR=2\nDASH=1\n");
  std::string res = std::string(kWorkDir) + "/res";
  for (const char* file : kImageFiles) {
    const char* name = file + 4;  // after "res/"
    std::string real = ReadFile(std::string(kRealPictures) + "/" + name);
    ASSERT_FALSE(real.empty()) << name;
    WriteFile(res + "/" + name, real);
  }
  ASSERT_TRUE(StartPanel(&panel_));
  Png png;
  ASSERT_TRUE(Snap(&png));
  // Behind the digit row the background is flat; the number label is drawn over it.
  Rgb8 background = png.At(20, 130);
  EXPECT_TRUE(Near(background, png.At(460, 90), 0)) << Show(background);
  int drawn = 0;
  const int label_x = PanelLayout[LAYOUT_NUMBER_LABEL_X];
  const int label_y = PanelLayout[LAYOUT_DIGIT_Y] + kLabelDrop;
  for (int y = label_y; y < label_y + kLabelSize; ++y) {
    for (int x = label_x; x < label_x + kLabelSize; ++x) {
      drawn += Near(png.At(x, y), background, 40) ? 0 : 1;
    }
  }
  EXPECT_GT(drawn, 100) << "the number label is not on the screen";
  EXPECT_EQ(ClosePanel(&panel_), 0) << PanelErr();
}

}  // namespace

int main(int argc, char** argv) {
  EnterPanelSandbox(argc, argv, [] {
    mkdir(kRealPictures, 0755);
    for (const char* file : kImageFiles) {
      const char* name = file + 4;  // after "res/"
      WriteFile(std::string(kRealPictures) + "/" + name,
                ReadFile(std::string(REPO_RES_DIR) + "/" + name));
    }
  });
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
