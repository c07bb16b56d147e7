// The control FIFO: its lines, their order against messages and paints, and PNG snapshots.
#include <sys/stat.h>

#include "gui_test_support.h"

namespace {

using ControlTest = GuiTest;

// wParam of every key message, in order, as "down 53" or "up 53".
std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  // Only MSG_KEYDOWN and MSG_KEYUP are kept; paints, timers and other recorded messages are
  // skipped, so the lists below compare key traffic alone.
  for (const Event& e : events) {
    if (e.message == MSG_KEYDOWN) keys.push_back("down " + std::to_string(e.wParam));
    if (e.message == MSG_KEYUP) keys.push_back("up " + std::to_string(e.wParam));
  }
  return keys;
}

TEST_F(ControlTest, KeyLinesGiveTheCharacterCode) {
  Start("headless", true);
  Create();
  // Each key line should give one down and one up whose wParam is the character's code as written:
  // '5' is 53, '*' 42, '#' 35, and 'B' 66, not a lowered letter.
  Control("key 5\nkey *\nkey #\nkey B\n");
  RunUntilIdle();
  EXPECT_EQ((std::vector<std::string>{"down 53", "up 53", "down 42", "up 42", "down 35", "up 35",
                                      "down 66", "up 66"}),
            Keys());
}

TEST_F(ControlTest, BadLinesAreReportedAndIgnored) {
  Start("headless", true);
  Create();
  testing::internal::CaptureStderr();
  // Eight malformed lines, each expected to give one stderr line; the blank line before "key 1"
  // must add none, and "key 1" must still be delivered after them.
  Control("jump 5\nkey\nkey 12\nadvance\nadvance -5\nadvance 5x\nsnap \nclose now\n\nkey 1\n");
  RunUntilIdle();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(8u, Lines(err).size()) << err;
  EXPECT_NE(std::string::npos, err.find("jump 5")) << err;
  EXPECT_EQ((std::vector<std::string>{"down 49", "up 49"}), Keys());
}

TEST_F(ControlTest, WritersMayComeAndGoAndSplitLines) {
  Start("headless", true);
  struct stat st;
  // The FIFO already exists before any writer or window, so it must be made while InitGUI runs.
  ASSERT_EQ(0, stat(fifo_path().c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "created by InitGUI";
  Create();
  Control("key 1\n");
  RunUntilIdle();
  // Each Control call is its own writer; the half line "ke" has to wait for "y 2" to complete it,
  // and "\r\n" must end a line as "\n" does.
  Control("ke");
  RunUntilIdle();
  Control("y 2\nkey 3\r\n");
  RunUntilIdle();
  EXPECT_EQ((std::vector<std::string>{"down 49", "up 49", "down 50", "up 50", "down 51", "up 51"}),
            Keys());
}

TEST_F(ControlTest, CloseEndsTheLoopThroughTheWindowProcedure) {
  Start("headless", true);
  // The close line arrives as MSG_CLOSE after the key messages; the loop ends only because this
  // handler posts the quit, otherwise RunUntilQuit would wait for the alarm.
  on_message = [](HWND hwnd, UINT message, WPARAM) {
    if (message == MSG_CLOSE) {
      DestroyMainWindow(hwnd);
      PostQuitMessage(hwnd);
    }
  };
  Create();
  Control("key 1\nclose\n");
  RunUntilQuit();
  EXPECT_EQ((std::vector<UINT>{MSG_CREATE, MSG_KEYDOWN, MSG_KEYUP, MSG_CLOSE, MSG_DESTROY}),
            Messages());
}

// The colour of pixel x, y of a PNG.
Rgb8 At(const Png& png, int x, int y) {
  // rgb is three bytes per pixel, rows back to back: x 2, y 1 in a 480-wide image starts at byte
  // (480 + 2) * 3 = 1446; the size_t cast keeps the product out of int range.
  const uint8_t* p = &png.rgb[(static_cast<size_t>(y) * png.width + x) * 3];
  return {p[0], p[1], p[2]};
}

void ExpectColour(const Rgb8& want, const Rgb8& got) {
  EXPECT_EQ(want.r, got.r);
  EXPECT_EQ(want.g, got.g);
  EXPECT_EQ(want.b, got.b);
}

class SnapshotTest : public GuiTest, public testing::WithParamInterface<const char*> {};

TEST_P(SnapshotTest, ScreenReadsBackPixelForPixel) {
  Start(GetParam(), true);
  Create();
  // Every red, green and blue level along x, y and x + y.
  BITMAP bmp = MakeBitmap(480, 272, [](int x, int y) {
    // Each channel is its coordinate cut to 8 bits, so red repeats every 256 columns and blue
    // follows (x + y) mod 256.
    return RGB2Pixel(HDC_SCREEN, static_cast<uint8_t>(x), static_cast<uint8_t>(y),
                     static_cast<uint8_t>(x + y));
  });
  FillBoxWithBitmap(HDC_SCREEN, 0, 0, 480, 272, &bmp);
  UnloadBitmap(&bmp);
  std::string path = dir_.Path("shot.png");
  Control("snap " + path + "\n");
  RunUntilIdle();

  Png png;
  std::string error;
  ASSERT_TRUE(ReadPng(path, &png, &error)) << error;
  ASSERT_EQ(480, png.width);
  ASSERT_EQ(272, png.height);
  int wrong = 0;
  for (int y = 0; y < 272; ++y) {
    for (int x = 0; x < 480; ++x) {
      // The expected colour is unpacked from what is actually on screen, so this compares the PNG
      // against the display format rather than against RGB2Pixel's rounding.
      Rgb8 want = Unpack(kvgui::screen.format, ScreenPixel(x, y));
      Rgb8 got = At(png, x, y);
      if ((want.r != got.r || want.g != got.g || want.b != got.b) && ++wrong <= 5) {
        ADD_FAILURE() << "at " << x << "," << y;
      }
    }
  }
  EXPECT_EQ(0, wrong);
  EXPECT_EQ((std::vector<std::string>{"control", "shot.png"}), dir_.Entries())
      << "no temporary file left";
}

INSTANTIATE_TEST_SUITE_P(Formats, SnapshotTest,
                         testing::Values("headless:rgb565", "headless:bgr565", "headless:xrgb8888",
                                         "headless:xbgr8888"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Skips the nine characters of "headless:", so the test names are just
                           // the format, such as rgb565.
                           return std::string(info.param + 9);
                         });

// "key 1", ticks and snapshots in one write: each snapshot shows the screen after everything
// before it, paints included, so the pictures are the same on every run.
TEST_F(ControlTest, SnapshotsWaitForEverythingBeforeThem) {
  Start("headless", true);
  const Rgb8 kColours[] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  int step = 0;  // +1 per key, +1 per tick
  on_message = [&](HWND hwnd, UINT message, WPARAM) {
    // Timer 100 with interval 50; the snapshots below expect it to tick at 500 and 1000 of the
    // manual clock, each tick advancing step and repainting.
    if (message == MSG_CREATE) SetTimerEx(hwnd, 100, 50, nullptr);
    if (message == MSG_KEYDOWN || message == MSG_TIMER) {
      ++step;
      InvalidateRect(hwnd, nullptr, FALSE);
    }
  };
  painter = [&](HWND, HDC hdc) {
    // step mod 4 picks the colour: black before anything, red after "key 1", green after the 500
    // tick, blue after the 1000 tick.
    const Rgb8& c = kColours[step % 4];
    gal_pixel pixel = RGB2Pixel(hdc, static_cast<uint8_t>(c.r), static_cast<uint8_t>(c.g),
                                static_cast<uint8_t>(c.b));
    BITMAP solid = MakeBitmap(1, 1, [&](int, int) { return pixel; });
    // A 1x1 bitmap stretched over 480x272 fills the window with one colour, so two corner pixels
    // are enough to check each shot.
    FillBoxWithBitmap(hdc, 0, 0, 480, 272, &solid);
    UnloadBitmap(&solid);
  };
  HWND hwnd = Create();
  ShowWindow(hwnd, SW_SHOWNORMAL);
  // 2b.png at 999 must still be green and 3.png at 1000 blue, which holds only if every snap waits
  // for the ticks and paints queued before it in the same write.
  Control("snap " + dir_.Path("0.png") + "\nkey 1\nsnap " + dir_.Path("1.png") +
          "\nadvance 500\nsnap " + dir_.Path("2.png") + "\nadvance 499\nsnap " +
          dir_.Path("2b.png") + "\nadvance 1\nsnap " + dir_.Path("3.png") + "\n");
  RunUntilIdle();
  const struct {
    const char* name;
    Rgb8 colour;
  } kShots[] = {{"0.png", kColours[0]},
                {"1.png", kColours[1]},
                {"2.png", kColours[2]},
                {"2b.png", kColours[2]},
                {"3.png", kColours[3]}};
  for (const auto& shot : kShots) {
    SCOPED_TRACE(shot.name);
    Png png;
    std::string error;
    ASSERT_TRUE(ReadPng(dir_.Path(shot.name), &png, &error)) << error;
    ExpectColour(shot.colour, At(png, 0, 0));
    ExpectColour(shot.colour, At(png, 479, 271));
  }
}

TEST_F(ControlTest, FailedSnapshotIsReportedAndTheLoopGoesOn) {
  Start("headless", true);
  Create();
  testing::internal::CaptureStderr();
  // The directory does not exist, so the snapshot cannot be written; exactly one stderr line is
  // expected, and the key line after it must still work.
  Control("snap " + dir_.Path("no/such/dir/x.png") + "\nkey 1\n");
  RunUntilIdle();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, Lines(err).size()) << err;
  EXPECT_EQ((std::vector<std::string>{"down 49", "up 49"}), Keys());
}

}  // namespace
