// The terminal display and keyboard on a pseudo-terminal: what the terminal shows after the
// engine's output is replayed, what it sends again, the terminal's state after stop, and the
// bytes a user types turned into keys and close requests.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine.h"
#include "kvgui.h"
#include "vt_screen.h"

namespace kvgui {
namespace {

// The size StartDisplay expects the term display to report, in pixels.
constexpr int kWidth = 480;
constexpr int kHeight = 272;
// RGB565 values for the frames, paired with the 24-bit colours vt::Screen reports for them, e.g.
// kRed 0xF800 shows as kRgbRed 0xFF0000.
constexpr uint16_t kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F, kWhite = 0xFFFF, kBlack = 0;
constexpr uint32_t kRgbRed = 0xFF0000, kRgbGreen = 0x00FF00, kRgbBlue = 0x0000FF,
                   kRgbWhite = 0xFFFFFF;
// Right and bottom are exclusive: RECT{100, 96, 108, 104} covers pixels 100..107 by 96..103, so
// this rectangle is the whole frame.
constexpr RECT kWhole = {0, 0, kWidth, kHeight};

// One RGB565 picture, row-major, pixel x,y at index y * kWidth + x, all black at first.
struct Frame {
  std::vector<uint16_t> pixels = std::vector<uint16_t>(kWidth * kHeight, 0);
  void Fill(const std::function<uint16_t(int, int)>& pixel) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) pixels[y * kWidth + x] = pixel(x, y);
    }
  }
  // The pitch is kWidth * 2 because each RGB565 pixel takes two bytes; changed tells the engine
  // which region differs from the last frame.
  void Present(const RECT& changed = kWhole) const {
    kTermDisplay.present(reinterpret_cast<const uint8_t*>(pixels.data()), kWidth * 2, changed);
  }
};

// Stops whatever a test started, also when an assertion ended it early.
struct StopEngines {
  // Input is stopped before the display, the same order the tests follow when they stop the
  // engines themselves.
  ~StopEngines() {
    kTermInput.stop();
    kTermDisplay.stop();
  }
};

// Red, green / blue, white.
Frame Quadrants() {
  Frame f;
  f.Fill([](int x, int y) {
    return y < kHeight / 2 ? (x < kWidth / 2 ? kRed : kGreen) : (x < kWidth / 2 ? kBlue : kWhite);
  });
  return f;
}

// The message buffer starts empty, so error is "" if the engine writes nothing. Size and format
// are checked only on success because a failed start need not set them.
bool StartDisplay(const char* arg, std::string* error = nullptr) {
  int width = 0, height = 0;
  PixelFormat format = PixelFormat::kXRGB8888;
  char message[256] = "";
  const bool ok = kTermDisplay.start(arg, &width, &height, &format, message, sizeof message);
  if (error != nullptr) *error = message;
  if (ok) {
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    EXPECT_EQ(format, PixelFormat::kRGB565);
  }
  return ok;
}

bool StartInput(const char* arg, std::string* error = nullptr) {
  char message[256] = "";
  const bool ok = kTermInput.start(arg, message, sizeof message);
  if (error != nullptr) *error = message;
  return ok;
}

// The cell colours of the quadrant frame at each corner of the picture.
void ExpectQuadrantCorners(const vt::Screen& s, int left, int top, int width, int height) {
  // Both halves of each corner cell are checked, since a cell shows two pixel rows.
  const struct {
    int row, column;
    uint32_t rgb;
  } kCorners[] = {{top, left, kRgbRed},
                  {top, left + width - 1, kRgbGreen},
                  {top + height - 1, left, kRgbBlue},
                  {top + height - 1, left + width - 1, kRgbWhite}};
  for (const auto& c : kCorners) {
    SCOPED_TRACE(testing::Message() << "cell " << c.row << "," << c.column);
    EXPECT_EQ(s.At(c.row, c.column).upper, c.rgb);
    EXPECT_EQ(s.At(c.row, c.column).lower, c.rgb);
  }
}

TEST(TermDisplay, DrawsTheScreenScaledToFitTheTerminalKeepingItsShape) {
  const StopEngines stop_engines;
  // A cell is a pixel wide and two high: 480x272 pixels keep their shape as W x W*272/960 cells.
  const struct {
    int columns, rows;
    int width, height;  // the picture, in cells
  } kCases[] = {
      {120, 35, 120, 34},                        // the width decides
      {80, 24, 80, 23},      {200, 20, 70, 20},  // the height decides
      {1000, 300, 480, 136},                     // never larger than one cell per pixel column
      {9, 3, 9, 3},
  };
  // The picture is centred: for 200x20 it is 70x20 cells, so it starts at column (200-70)/2 = 65
  // and row 0.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.columns << "x" << c.rows);
    vt::Pty pty(c.columns, c.rows);
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(StartDisplay(pty.path().c_str()));
    Quadrants().Present();
    vt::Screen s(c.columns, c.rows);
    s.Feed(pty.Take());
    // The picture is drawn on the alternate screen with the cursor hidden.
    EXPECT_TRUE(s.alternate);
    EXPECT_FALSE(s.cursor_visible);
    int left, top, width, height;
    s.DrawnBox(&left, &top, &width, &height);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(left, (c.columns - c.width) / 2);
    EXPECT_EQ(top, (c.rows - c.height) / 2);
    ExpectQuadrantCorners(s, left, top, width, height);
    if (c.columns == 120) {
      // Four pixels a cell column, eight a cell row: every cell lies in one quadrant.
      for (int r = 0; r < height; ++r) {
        for (int col = 0; col < width; ++col) {
          const uint32_t want = r < height / 2 ? (col < width / 2 ? kRgbRed : kRgbGreen)
                                               : (col < width / 2 ? kRgbBlue : kRgbWhite);
          ASSERT_EQ(s.At(top + r, left + col).upper, want) << r << "," << col;
          ASSERT_EQ(s.At(top + r, left + col).lower, want) << r << "," << col;
        }
      }
    }
    // Stop here rather than by StopEngines, so the next case starts the display on its own new
    // Pty; Take then reads what stop wrote.
    kTermDisplay.stop();
    pty.Take();
  }
}

TEST(TermDisplay, ACellShowsTheAverageOfItsUpperAndOfItsLowerPixels) {
  const StopEngines stop_engines;
  vt::Pty pty(120, 35);
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(StartDisplay(pty.path().c_str()));
  // Left: single-pixel black and white checks, which average to grey whatever is sampled by a
  // nearest-pixel scaler. Right: four-pixel red and blue stripes, red in each cell's upper half.
  Frame f;
  // With 34 picture rows each cell row r covers pixel rows 8r..8r+7. Its upper half, 8r..8r+3, has
  // y/4 = 2r, which is even, so it is red; its lower half has y/4 = 2r+1, so it is blue.
  f.Fill([](int x, int y) {
    if (x < kWidth / 2) return (x + y) % 2 == 0 ? kBlack : kWhite;
    return (y / 4) % 2 == 0 ? kRed : kBlue;
  });
  f.Present();
  vt::Screen s(120, 35);
  s.Feed(pty.Take());
  // At 120x35 the picture is 120x34 cells from the top-left corner, so cell column 60 starts at
  // pixel column 240, the border between the two halves.
  for (int r = 0; r < 34; ++r) {
    for (int col = 0; col < 120; ++col) {
      const vt::Cell& cell = s.At(r, col);
      if (col < 60) {
        ASSERT_EQ(cell.upper, 0x808080u) << r << "," << col;
        ASSERT_EQ(cell.lower, 0x808080u) << r << "," << col;
      } else {
        ASSERT_EQ(cell.upper, kRgbRed) << r << "," << col;
        ASSERT_EQ(cell.lower, kRgbBlue) << r << "," << col;
      }
    }
  }
  kTermDisplay.stop();
}

TEST(TermDisplay, SendsOnlyTheCellsThatChanged) {
  const StopEngines stop_engines;
  vt::Pty pty(120, 35);
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(StartDisplay(pty.path().c_str()));
  Frame f = Quadrants();
  f.Present();
  vt::Screen s(120, 35);
  const std::string first = pty.Take();
  s.Feed(first);
  // The state after the first full picture, the baseline the update below is compared against.
  const std::vector<vt::Cell> before = s.cells;

  // The same picture again, however much is said to have changed: nothing to send.
  f.Present();
  f.Present(RECT{0, 0, 0, 0});
  EXPECT_EQ(pty.Take(), "");

  // An 8x8 green square at 100,96, inside the red quadrant: cells 25 and 26 of row 12.
  for (int y = 96; y < 104; ++y) {
    for (int x = 100; x < 108; ++x) f.pixels[y * kWidth + x] = kGreen;
  }
  f.Present(RECT{100, 96, 108, 104});
  const std::string update = pty.Take();
  // A full 120x34 redraw is thousands of bytes, so this bound only lets a few cells and their
  // cursor moves through.
  EXPECT_LT(update.size(), 64u) << "a small change sent much of the screen";
  s.Feed(update);
  std::vector<vt::Cell> want = before;
  // Only the colours are compared below; text stays 0 because the picture is drawn without text.
  for (int col : {25, 26}) want[12 * 120 + col] = vt::Cell{kRgbGreen, kRgbGreen, 0};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(s.cells[i].upper, want[i].upper) << "cell " << i / 120 << "," << i % 120;
    ASSERT_EQ(s.cells[i].lower, want[i].lower) << "cell " << i / 120 << "," << i % 120;
  }
  kTermDisplay.stop();
}

TEST(TermDisplay, AResizedTerminalGetsTheWholePictureAtItsNewSize) {
  const StopEngines stop_engines;
  vt::Pty pty(120, 35);
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(StartDisplay(pty.path().c_str()));
  Frame f = Quadrants();
  f.Present();
  pty.Take();
  // At 60x20 the width decides: 60 * 272 / 960 = 17 rows, so the picture starts at row (20 - 17) /
  // 2 = 1 and column 0, as checked below.
  pty.Resize(60, 20);
  // The next frame changes one pixel only, yet the terminal was cleared and needs everything.
  f.Present(RECT{0, 0, 1, 1});
  vt::Screen s(60, 20);
  s.Feed(pty.Take());
  int left, top, width, height;
  s.DrawnBox(&left, &top, &width, &height);
  EXPECT_EQ(width, 60);
  EXPECT_EQ(height, 17);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(top, 1);
  ExpectQuadrantCorners(s, left, top, width, height);
  kTermDisplay.stop();
}

// Compares the flag words and control characters only; the line speeds are left out.
bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

TEST(TermDisplay, StopRestoresTheTerminal) {
  const StopEngines stop_engines;
  // The terminal is checked both with the display alone and with the input engine as well, because
  // keys need a different raw mode from drawing alone.
  for (bool keys : {false, true}) {
    SCOPED_TRACE(keys ? "display and keys" : "display only");
    vt::Pty pty(80, 24);
    ASSERT_TRUE(pty.ok());
    termios original;
    // The display engine opens this slave side by path, so its settings are the ones the engine
    // changes and must put back.
    ASSERT_EQ(tcgetattr(pty.slave(), &original), 0);
    ASSERT_TRUE(StartDisplay(pty.path().c_str()));
    if (keys) {
      ASSERT_TRUE(StartInput(nullptr));
    }
    termios running;
    ASSERT_EQ(tcgetattr(pty.slave(), &running), 0);
    EXPECT_EQ(running.c_lflag & ECHO, 0u) << "typing would draw over the picture";
    if (keys) {
      EXPECT_EQ(running.c_lflag & (ICANON | ISIG), 0u) << "keys wait for Enter, or Ctrl-C kills";
    }
    Quadrants().Present();
    vt::Screen s(80, 24);
    s.Feed(pty.Take());
    EXPECT_TRUE(s.alternate);
    if (keys) kTermInput.stop();
    kTermDisplay.stop();
    // Take returns what stop wrote, which must leave the alternate screen, show the cursor, turn
    // wrapping back on and reset the colours.
    const std::string tail = pty.Take();
    s.Feed(tail);
    EXPECT_FALSE(s.alternate);
    EXPECT_TRUE(s.cursor_visible);
    EXPECT_TRUE(s.wrapping);
    EXPECT_EQ(s.fg, vt::kNone) << "colours left set";
    termios after;
    ASSERT_EQ(tcgetattr(pty.slave(), &after), 0);
    EXPECT_TRUE(SameSettings(after, original));
  }
}

// Runs body with standard input and output on other descriptors, restoring both afterwards.
void WithStandardFds(int in, int out, const std::function<void()>& body) {
  // The real descriptors are kept as copies so they can be put back after body. If copying fails
  // the ASSERT returns before anything is redirected.
  const int saved_in = dup(STDIN_FILENO), saved_out = dup(STDOUT_FILENO);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  // Text still buffered for the real standard output is flushed first, so it is not written into
  // the replacement descriptor.
  fflush(stdout);
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  // An assertion inside body only leaves body, so the restore below still runs.
  body();
  dup2(saved_in, STDIN_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  close(saved_in);
  close(saved_out);
}

TEST(TermDisplay, RefusesWhatIsNotATerminal) {
  const StopEngines stop_engines;
  int pipe_fds[2];
  // Both ends of one pipe serve as standard input and output: neither is a terminal.
  ASSERT_EQ(pipe(pipe_fds), 0);
  const struct {
    const char* arg;
    const char* error;
  } kCases[] = {
      {"/dev/null", "/dev/null is not a terminal"},
      {"/nonexistent/tty", "cannot open /nonexistent/tty: No such file or directory"},
      {nullptr, "standard output is not a terminal"},
      {"", "standard output is not a terminal"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arg == nullptr ? "(none)" : c.arg);
    std::string error;
    bool started = true;
    WithStandardFds(pipe_fds[0], pipe_fds[1], [&] { started = StartDisplay(c.arg, &error); });
    EXPECT_FALSE(started);
    // rfind at position 0 is 0 only when error starts with the expected text, so the error may go
    // on with details.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

// What kSink records: each key as its code and whether it went down, and how many close requests
// came. Tests clear them before typing.
std::vector<std::pair<int, bool>> keys;
int closes = 0;
const InputSink kSink = {[](int code, bool down) { keys.emplace_back(code, down); },
                         [] { ++closes; }};
using Keys = std::vector<std::pair<int, bool>>;

// Pumps the engine whenever its descriptor is readable until done() or two seconds passed.
void PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {kTermInput.fd(), POLLIN, 0};
    // With no descriptor (fd -1, as after a hang-up) the engine is pumped without polling.
    // Otherwise poll waits up to 50 ms, so done() and the deadline are checked again at least that
    // often.
    if (p.fd < 0 || poll(&p, 1, 50) > 0) kTermInput.pump(kSink);
  }
}

// Each character becomes a press and then a release, with the character's value as the key code;
// "12" gives ('1',down), ('1',up), ('2',down), ('2',up).
Keys Presses(const std::string& chars) {
  Keys k;
  for (char c : chars) k.emplace_back(c, true), k.emplace_back(c, false);
  return k;
}

TEST(TermInput, StartNeedsTheTermDisplayAndATerminalToReadFrom) {
  const StopEngines stop_engines;
  std::string error;
  // Neither engine is running yet, so input fails for want of the display.
  EXPECT_FALSE(StartInput(nullptr, &error));
  EXPECT_EQ(error, "needs the term display (KVGUI_DISPLAY=term)");

  vt::Pty pty(80, 24);
  ASSERT_TRUE(pty.ok());
  ASSERT_TRUE(StartDisplay(pty.path().c_str()));
  // The input engine reads from the display's terminal, so a path of its own is refused.
  EXPECT_FALSE(StartInput("/dev/tty", &error));
  EXPECT_EQ(error.rfind("takes no argument", 0), 0u) << error;
  kTermDisplay.stop();

  // Drawing on standard output, the keys come from standard input, here not a terminal.
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  // The display draws on standard output, the pty; keys would come from standard input, which is
  // /dev/null.
  WithStandardFds(null_fd, pty.slave(), [&] {
    if (StartDisplay(nullptr)) {
      EXPECT_FALSE(StartInput(nullptr, &error));
      kTermDisplay.stop();
    } else {
      ADD_FAILURE() << "no display on a terminal as standard output";
    }
  });
  // Checked after WithStandardFds, once the real standard output is back.
  EXPECT_EQ(error.rfind("standard input is not a terminal", 0), 0u) << error;
  close(null_fd);
}

TEST(TermInput, WithoutATerminalNamedDrawsOnStandardOutputAndReadsStandardInput) {
  const StopEngines stop_engines;
  vt::Pty pty(80, 24);
  ASSERT_TRUE(pty.ok());
  keys.clear();
  WithStandardFds(pty.slave(), pty.slave(), [&] {
    if (!StartDisplay(nullptr) || !StartInput(nullptr)) {
      ADD_FAILURE() << "term engines would not start on standard input and output";
      return;
    }
    // Started without a path, input reads standard input itself; here that is the pty's slave
    // side.
    EXPECT_EQ(kTermInput.fd(), STDIN_FILENO);
    Quadrants().Present();
    pty.Type("7");
    PumpUntil([] { return keys.size() >= 2; });
    kTermInput.stop();
    kTermDisplay.stop();
  });
  EXPECT_EQ(keys, Presses("7"));
  vt::Screen s(80, 24);
  const std::string output = pty.Take();
  s.Feed(output);
  // The picture was drawn with half-block characters even though, as checked next, stop has
  // already left the alternate screen.
  EXPECT_NE(output.find("\xe2\x96\x80"), std::string::npos);
  EXPECT_FALSE(s.alternate);
}

struct InputFixture : testing::Test {
  // Constructed before SetUp, so each test gets a fresh 80x24 terminal.
  vt::Pty pty{80, 24};
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    ASSERT_TRUE(StartDisplay(pty.path().c_str()));
    // Without a path, input reads the display's terminal, this pty. The globals are reset after
    // the engines start, so each test begins with no keys and no closes.
    ASSERT_TRUE(StartInput(nullptr));
    keys.clear();
    closes = 0;
  }
  void TearDown() override {
    kTermInput.stop();
    kTermDisplay.stop();
  }
};

using TermInputKeys = InputFixture;

TEST_F(TermInputKeys, EachKeyIsAPressAndARelease) {
  // Every case ends in "0", so that once its press is in, every byte before it was read.
  const struct {
    const char* what;
    std::string typed;
    std::string pressed;
  } kCases[] = {
      {"digits, star and pound", "123456789*#0", "123456789*#0"},
      {"Enter is the call key, whatever the line end", "\r\r\n\n0", "***0"},
      {"Backspace and Ctrl-H erase",
       "\x7f\x08"
       "0",
       "##0"},
      {"arrow, function and Alt keys are skipped", "\x1b[A\x1bOP\x1b[15~\x1b[1;5C\x1bx0", "0"},
      {"letters, punctuation and UTF-8 are not keys", "aZ!+ \xc3\xa9\t0", "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    keys.clear();
    pty.Type(c.typed);
    const Keys want = Presses(c.pressed);
    PumpUntil([] { return !keys.empty() && keys.back() == std::make_pair(int{'0'}, false); });
    EXPECT_EQ(keys, want);
    EXPECT_EQ(closes, 0);
  }
}

TEST_F(TermInputKeys, AnEscapeSequenceSplitAcrossReadsIsStillSkipped) {
  // The first read ends inside the sequence "\x1b[1;5B". Waiting for the two events of '5' makes
  // sure that part was read before the rest is typed.
  pty.Type("5\x1b[1;");
  PumpUntil([] { return keys.size() >= 2; });
  pty.Type("5B6");
  PumpUntil([] { return keys.size() >= 4; });
  // The '5' of the second write is a parameter of the sequence and 'B' ends it, so only '6'
  // becomes a key.
  EXPECT_EQ(keys, Presses("56"));
  EXPECT_EQ(closes, 0);
}

TEST_F(TermInputKeys, CtrlCCtrlDQAndEscAskToClose) {
  // A lone Esc closes, while Esc followed by a sequence, as in the cases above, is skipped.
  for (const char* typed : {"\x03", "\x04", "q", "Q", "\x1b"}) {
    SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(typed[0]));
    closes = 0;
    pty.Type(typed);
    PumpUntil([] { return closes > 0; });
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(keys.empty());
  }
}

TEST_F(TermInputKeys, AHangUpClosesOnceAndTheTerminalIsNoLongerPolled) {
  pty.HangUp();
  PumpUntil([] { return closes > 0; });
  EXPECT_EQ(closes, 1);
  // Once the terminal has hung up, fd() is -1, so PumpUntil pumps without polling. Pumping again
  // must not report a second close.
  EXPECT_EQ(kTermInput.fd(), -1) << "a hung-up terminal polls readable for ever";
  kTermInput.pump(kSink);
  EXPECT_EQ(closes, 1);
  // Drawing on it fails quietly from now on.
  Quadrants().Present();
}

// Through InitGUI: the name chooses the engines, the core polls the keys and draws the window.
LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefaultMainWinProc(hwnd, message, wParam, lParam);
}

TEST(TermGui, KvguiDrawsItsWindowAndTakesKeysInTheTerminal) {
  const StopEngines stop_engines;
  vt::Pty pty(120, 36);
  ASSERT_TRUE(pty.ok());
  // The "term:" prefix chooses the term display on this pty. The other variables are unset so that
  // none of them overrides the default engines.
  const std::string display = "term:" + pty.path();
  setenv("KVGUI_DISPLAY", display.c_str(), 1);
  unsetenv("KVGUI_INPUT");
  unsetenv("KVGUI_CONTROL");
  unsetenv("KVGUI_CLOCK");
  const char* argv[] = {"test", nullptr};
  ASSERT_EQ(InitGUI(1, argv), 0);
  MAINWINCREATE create = {};
  create.style = WS_VISIBLE;
  create.ex_style = WS_EX_AUTOSECONDARYDC;
  create.hosting = __mg_hwnd_desktop;
  create.proc = PlainProc;
  create.right = g_rcScr.right;
  create.bottom = g_rcScr.bottom;
  // A blue window filling the screen, so the middle cell of the picture must come out blue.
  create.background = RGB2Pixel(HDC_SCREEN, 0, 0, 255);
  HWND hwnd = CreateMainWindow(&create);
  ASSERT_NE(hwnd, HWND_INVALID);
  ShowWindow(hwnd, SW_SHOWNORMAL);
  MSG msg;
  // Pending messages are handled without blocking, at most 100 of them, so the window is painted
  // before the terminal is read.
  for (int i = 0; i < 100 && PeekMessageEx(&msg, hwnd, 0, 0, FALSE, PM_REMOVE); ++i) {
    DispatchMessage(&msg);
  }
  vt::Screen s(120, 36);
  s.Feed(pty.Take());
  int left, top, width, height;
  s.DrawnBox(&left, &top, &width, &height);
  // At 120x36 the picture is 120x34 cells starting at row 1, so row top + height = 35 is free for
  // the key help.
  EXPECT_EQ(width, 120);
  EXPECT_EQ(height, 34);
  EXPECT_EQ(s.At(top + height / 2, left + width / 2).upper, kRgbBlue);
  // The input engine runs, so the row under the picture says which keys do what.
  EXPECT_NE(s.RowText(top + height).find("Enter: call"), std::string::npos)
      << s.RowText(top + height);

  alarm(10);  // a lost key would block GetMessage for ever
  pty.Type("5q");
  std::vector<std::pair<UINT, WPARAM>> got;
  // '5' should give a key down and a key up, and 'q' a close. Other messages are skipped, and the
  // wParam of a close is recorded as 0.
  while (got.size() < 3 && GetMessage(&msg, hwnd)) {
    if (msg.message == MSG_KEYDOWN || msg.message == MSG_KEYUP || msg.message == MSG_CLOSE) {
      got.emplace_back(msg.message, msg.message == MSG_CLOSE ? 0 : msg.wParam);
    }
  }
  alarm(0);
  const std::vector<std::pair<UINT, WPARAM>> want = {
      {MSG_KEYDOWN, '5'}, {MSG_KEYUP, '5'}, {MSG_CLOSE, 0}};
  EXPECT_EQ(got, want);
  DestroyMainWindow(hwnd);
  MainWindowThreadCleanup(hwnd);
  TerminateGUI(0);
  // TerminateGUI stops the engines, so the output after it must restore the main screen and the
  // cursor.
  s.Feed(pty.Take());
  EXPECT_FALSE(s.alternate);
  EXPECT_TRUE(s.cursor_visible);
}

}  // namespace
}  // namespace kvgui
