// The desktop window engine on a real X server (Xvfb): the window, the frames it shows read back
// from the renderer, and keys and the close button through its pump.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine.h"
#include "sdl_engine.h"

namespace kvgui {
namespace {

// The path of a program found on PATH, or "".
std::string FindProgram(const char* name) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// An X server of our own on a free display, gone with the test.
class SdlEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string xvfb = FindProgram("Xvfb");
    if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const char* argv[] = {xvfb.c_str(),  "-displayfd", "3",   "-screen",  "0",
                          "1024x768x24", "-nolisten",  "tcp", "-noreset", nullptr};
    const pid_t parent = getpid();
    server_ = fork();
    if (server_ == 0) {
      // The server must not outlive a test process that dies half-way: a sanitizer's abort
      // skips TearDown.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      // Xvfb picks a free display and writes its number to descriptor 3.
      if (fds[1] == 3) {
        fcntl(3, F_SETFD, 0);
      } else {
        dup2(fds[1], 3);
      }
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execv(argv[0], const_cast<char* const*>(argv));
      _exit(127);
    }
    close(fds[1]);
    ASSERT_GT(server_, 0) << "cannot start Xvfb";
    std::string number;
    pollfd pfd = {fds[0], POLLIN, 0};
    char c;
    while (poll(&pfd, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not say which display it took";
    // The engine picks its video driver as it would on a desktop with only this server.
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("WAYLAND_DISPLAY");
  }

  void TearDown() override {
    kSdlInput->stop();
    kSdlDisplay->stop();
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
  }

  void StartDisplay(const char* arg) {
    int width = 0, height = 0;
    PixelFormat format = PixelFormat::kXRGB8888;
    char error[300] = "";
    ASSERT_TRUE(kSdlDisplay->start(arg, &width, &height, &format, error, sizeof error)) << error;
    EXPECT_EQ(width, 480);
    EXPECT_EQ(height, 272);
    EXPECT_EQ(format, PixelFormat::kRGB565);
  }

  pid_t server_ = 0;
};

constexpr uint16_t kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F, kWhite = 0xFFFF,
                   kYellow = 0xFFE0, kBlack = 0x0000;

uint32_t Argb(uint16_t rgb565) {
  switch (rgb565) {
    case kRed:
      return 0xFFFF0000;
    case kGreen:
      return 0xFF00FF00;
    case kBlue:
      return 0xFF0000FF;
    case kWhite:
      return 0xFFFFFFFF;
    case kYellow:
      return 0xFFFFFF00;
    default:
      return 0xFF000000;
  }
}

// Four quadrants (red, green / blue, white) with a one-pixel black and white checker in the
// top-left corner, which smoothing would blur.
std::vector<uint16_t> Quadrants() {
  std::vector<uint16_t> f(480 * 272);
  for (int y = 0; y < 272; ++y) {
    for (int x = 0; x < 480; ++x) {
      f[y * 480 + x] = y < 136 ? (x < 240 ? kRed : kGreen) : (x < 240 ? kBlue : kWhite);
    }
  }
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) f[y * 480 + x] = (x + y) % 2 ? kWhite : kBlack;
  }
  return f;
}

// Colour expansion from 5 and 6 bits may round a channel by a step or two.
bool Near(uint32_t got, uint32_t want) {
  for (int shift : {0, 8, 16, 24}) {
    const int a = (got >> shift) & 0xFF, b = (want >> shift) & 0xFF;
    if (a - b > 3 || b - a > 3) return false;
  }
  return true;
}

// Checks every window pixel against the frame scaled up by scale.
void ExpectWindowShows(const std::vector<uint16_t>& frame, int scale) {
  std::vector<uint32_t> pixels;
  int width = 0, height = 0;
  ASSERT_TRUE(sdl::ReadWindow(&pixels, &width, &height));
  ASSERT_EQ(width, 480 * scale);
  ASSERT_EQ(height, 272 * scale);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint32_t want = Argb(frame[(y / scale) * 480 + x / scale]);
      const uint32_t got = pixels[static_cast<size_t>(y) * width + x];
      ASSERT_TRUE(Near(got, want))
          << std::hex << got << " for " << want << std::dec << " at " << x << "," << y;
    }
  }
}

TEST_F(SdlEngineTest, ShowsFramesScaledWithoutSmoothingAndUpdatesTheChangedRectangle) {
  StartDisplay(nullptr);
  std::vector<uint16_t> frame = Quadrants();
  kSdlDisplay->present(reinterpret_cast<const uint8_t*>(frame.data()), 960, RECT{0, 0, 480, 272});
  ExpectWindowShows(frame, 2);

  // Only the rectangle is new; a wrong offset or pitch would put it elsewhere.
  const RECT r = {230, 120, 260, 150};
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) frame[y * 480 + x] = kYellow;
  }
  kSdlDisplay->present(reinterpret_cast<const uint8_t*>(frame.data()), 960, r);
  ExpectWindowShows(frame, 2);
}

TEST_F(SdlEngineTest, ScaleIsAWholeNumberFromOneToEight) {
  StartDisplay("1");
  const std::vector<uint16_t> frame = Quadrants();
  kSdlDisplay->present(reinterpret_cast<const uint8_t*>(frame.data()), 960, RECT{0, 0, 480, 272});
  ExpectWindowShows(frame, 1);
  kSdlDisplay->stop();
  StartDisplay("3");
  kSdlDisplay->present(reinterpret_cast<const uint8_t*>(frame.data()), 960, RECT{0, 0, 480, 272});
  ExpectWindowShows(frame, 3);
  kSdlDisplay->stop();

  for (const char* bad : {"0", "9", "10", "2x", "-1", " 2", "x"}) {
    SCOPED_TRACE(bad);
    int width, height;
    PixelFormat format;
    char error[300] = "";
    EXPECT_FALSE(kSdlDisplay->start(bad, &width, &height, &format, error, sizeof error));
    EXPECT_NE(std::string(error).find("bad scale"), std::string::npos) << error;
  }
}

std::vector<std::pair<int, bool>> keys;
int closes = 0;
const InputSink kSink = {[](int code, bool down) { keys.emplace_back(code, down); },
                         [] { ++closes; }};

void PushKey(bool down, SDL_Keycode sym, uint16_t mod = KMOD_NONE, bool repeat = false) {
  SDL_Event e = {};
  e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.repeat = repeat;
  e.key.keysym.sym = sym;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
  e.key.keysym.mod = mod;
  ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

using Keys = std::vector<std::pair<int, bool>>;

TEST_F(SdlEngineTest, KeysAndTheCloseButtonReachTheSink) {
  StartDisplay("1");
  char error[300] = "";
  ASSERT_TRUE(kSdlInput->start(nullptr, error, sizeof error)) << error;
  EXPECT_EQ(kSdlInput->fd(), -1);
  keys.clear();
  closes = 0;
  kSdlInput->pump(kSink);  // whatever the window system said on its own
  keys.clear();

  struct Case {
    SDL_Keycode sym;
    uint16_t mod;
    int ch;  // -1: nothing reported
  };
  const Case cases[] = {
      {SDLK_0, KMOD_NONE, '0'},
      {SDLK_9, KMOD_NONE, '9'},
      {SDLK_KP_0, KMOD_NONE, '0'},
      {SDLK_KP_7, KMOD_NUM, '7'},
      {SDLK_KP_MULTIPLY, KMOD_NONE, '*'},
      {SDLK_RETURN, KMOD_NONE, '*'},
      {SDLK_KP_ENTER, KMOD_NONE, '*'},
      {SDLK_8, KMOD_LSHIFT, '*'},
      {SDLK_3, KMOD_RSHIFT, '#'},
      {SDLK_BACKSPACE, KMOD_NONE, '#'},
      {SDLK_HASH, KMOD_NONE, '#'},
      {SDLK_1, KMOD_LSHIFT, -1},
      {SDLK_a, KMOD_NONE, -1},
      {SDLK_b, KMOD_NONE, -1},
      {SDLK_SPACE, KMOD_NONE, -1},
      {SDLK_ESCAPE, KMOD_NONE, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SDL_GetKeyName(c.sym));
    keys.clear();
    PushKey(true, c.sym, c.mod);
    PushKey(true, c.sym, c.mod, /*repeat=*/true);
    PushKey(false, c.sym, c.mod);
    kSdlInput->pump(kSink);
    EXPECT_EQ(keys, c.ch < 0 ? Keys{} : (Keys{{c.ch, true}, {c.ch, false}}));
  }

  // Shift let go before the key: the release reports what the press did.
  keys.clear();
  PushKey(true, SDLK_3, KMOD_LSHIFT);
  PushKey(false, SDLK_3, KMOD_NONE);
  kSdlInput->pump(kSink);
  EXPECT_EQ(keys, (Keys{{'#', true}, {'#', false}}));
  EXPECT_EQ(closes, 0);

  SDL_Event e = {};
  e.type = SDL_WINDOWEVENT;
  e.window.event = SDL_WINDOWEVENT_CLOSE;
  ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
  kSdlInput->pump(kSink);
  EXPECT_EQ(closes, 1);
}

TEST(SdlEngine, InputNeedsTheWindow) {
  char error[300] = "";
  EXPECT_FALSE(kSdlInput->start(nullptr, error, sizeof error));
  EXPECT_NE(std::string(error).find("needs the sdl display"), std::string::npos) << error;
}

// An environment variable set or unset for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

// SDL itself would fall back to a driver that shows nothing; that must not pass for a window.
TEST(SdlEngine, NoDisplayIsAStartFailureWithSdlsReason) {
  struct Case {
    const char* display;  // null: unset
    const char* hint;     // a part of the reason
  };
  const Case cases[] = {
      {":64999", "cannot start SDL video: "},  // a display number nothing listens on
      {nullptr, "(neither DISPLAY nor WAYLAND_DISPLAY is set)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display != nullptr ? c.display : "no DISPLAY");
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv driver("SDL_VIDEODRIVER", nullptr);
    int width, height;
    PixelFormat format;
    char error[300] = "";
    EXPECT_FALSE(kSdlDisplay->start(nullptr, &width, &height, &format, error, sizeof error));
    const std::string text = error;
    EXPECT_EQ(text.rfind("cannot start SDL video: ", 0), 0u) << text;
    EXPECT_GT(text.size(), strlen("cannot start SDL video: ")) << "SDL's reason is missing";
    EXPECT_NE(text.find(c.hint), std::string::npos) << text;
    kSdlDisplay->stop();
  }
}

}  // namespace
}  // namespace kvgui
