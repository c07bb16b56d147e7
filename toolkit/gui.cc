// Start and end of kvgui: the engines chosen from the environment, the screen and its frame, and
// the data the panel reads.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core.h"

// The screen rectangle; InitGUI sets it from ScreenRect() once everything has started, and
// TerminateGUI sets it back to all zeros.
RECT g_rcScr = {0, 0, 0, 0};
// CGA order, so that entry 15 is light white; filled in the screen's format by InitGUI.
gal_pixel SysPixelIndex[16] = {};
// These start with their working values so the panel can read them before InitGUI, which stores
// the same values again.
HWND __mg_hwnd_desktop = kvgui::kDesktopWindow;
WNDPROC __mg_def_proc[1] = {kvgui::DefaultWindowProc};

namespace kvgui {

// Filled by StartDisplay and emptied by StopDisplay; FillSystemColours reads its format, so the
// display must be started first.
Screen screen = {};

namespace {

// RGB triples built from the levels 0, 85, 170 and 255; entry 15 is 255, 255, 255.
constexpr uint8_t kSystemColours[16][3] = {
    {0, 0, 0},     {0, 0, 170},     {0, 170, 0},    {0, 170, 170},   {170, 0, 0},   {170, 0, 170},
    {170, 85, 0},  {170, 170, 170}, {85, 85, 85},   {85, 85, 255},   {85, 255, 85}, {85, 255, 255},
    {255, 85, 85}, {255, 85, 255},  {255, 255, 85}, {255, 255, 255},
};

// Makes a second InitGUI fail and makes TerminateGUI do nothing unless start-up finished.
bool running = false;
// Kept so TerminateGUI can stop the input engine; it stays null with KVGUI_INPUT=none.
const InputEngine* input_engine = nullptr;

// The one line InitGUI prints when it cannot start.
void StartError(const char* format, ...) {
  // vsnprintf cuts longer messages to 511 characters.
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fprintf(stderr, "kvgui: %s\n", line);
}

// "name:arg" split at the first colon; arg is null without one.
struct EngineChoice {
  char name[32];
  const char* arg;
};

// For example, "fbdev:/dev/fb1" gives name "fbdev" and arg "/dev/fb1", pointing into value. A name
// of 32 or more characters returns false, and the caller then reports the engine as unknown.
bool SplitChoice(const char* value, EngineChoice* choice) {
  const char* colon = strchr(value, ':');
  size_t length = colon != nullptr ? static_cast<size_t>(colon - value) : strlen(value);
  if (length >= sizeof choice->name) return false;
  memcpy(choice->name, value, length);
  choice->name[length] = 0;
  choice->arg = colon != nullptr ? colon + 1 : nullptr;
  return true;
}

const char* EnvOr(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != 0 ? value : fallback;
}

const DisplayEngine* FindDisplay(const char* name) {
  if (strcmp(name, "fbdev") == 0) return &kFbdevDisplay;
  if (strcmp(name, "headless") == 0) return &kHeadlessDisplay;
  if (strcmp(name, "term") == 0) return &kTermDisplay;
  return nullptr;
}

void FillSystemColours() {
  for (int i = 0; i < 16; ++i) {
    SysPixelIndex[i] = PixelFromRgb(screen.format, kSystemColours[i][0], kSystemColours[i][1],
                                    kSystemColours[i][2]);
  }
}

// Each failure after start succeeded calls stop, so no engine is left running. For example,
// 800x480 RGB565 gives a pitch of 1600 and a zeroed frame of 768000 bytes.
bool StartDisplay(const DisplayEngine* display, const char* arg) {
  char error[256] = "failed";
  int width = 0, height = 0;
  PixelFormat format = PixelFormat::kRGB565;
  if (!display->start(arg, &width, &height, &format, error, sizeof error)) {
    StartError("display engine %s: %s", display->name, error);
    return false;
  }
  // The size is checked before it sizes any buffer.
  if (width <= 0 || height <= 0 || width > kMaxScreenSide || height > kMaxScreenSide) {
    display->stop();
    StartError("display engine %s: unusable screen size %dx%d", display->name, width, height);
    return false;
  }
  int bytes_per_pixel = BytesPerPixel(format);
  int pitch = width * bytes_per_pixel;
  auto* frame = static_cast<uint8_t*>(calloc(static_cast<size_t>(pitch) * height, 1));
  if (frame == nullptr) {
    display->stop();
    StartError("display engine %s: no memory for a %dx%d frame", display->name, width, height);
    return false;
  }
  screen = Screen{width, height, format, bytes_per_pixel, pitch, frame, display, {0, 0, 0, 0}};
  return true;
}

// Because of the null check, this also runs after a failed start. It always leaves screen empty.
void StopDisplay() {
  if (screen.display != nullptr) screen.display->stop();
  free(screen.frame);
  screen = Screen{};
}

}  // namespace

}  // namespace kvgui

using namespace kvgui;

int InitGUI(int argc, const char* argv[]) {
  if (running) {
    StartError("InitGUI: already started");
    return 1;
  }
  const char* display_value = EnvOr("KVGUI_DISPLAY", "fbdev");
  EngineChoice display_choice;
  const DisplayEngine* display = nullptr;
  if (SplitChoice(display_value, &display_choice)) {
    if (strcmp(display_choice.name, "sdl") == 0) {
      if (kSdlDisplay == nullptr) {
        StartError("display engine sdl: not in this build (built without SDL2)");
        return 1;
      }
      display = kSdlDisplay;
    } else {
      display = FindDisplay(display_choice.name);
    }
  }
  if (display == nullptr) {
    StartError(
        "KVGUI_DISPLAY=%s: unknown display engine (fbdev[:DEVICE], sdl[:SCALE], headless, "
        "term[:TTY])",
        display_value);
    return 1;
  }

  // Each display has its own matching input engine; headless has none.
  const char* default_input = strcmp(display->name, "fbdev") == 0  ? "evdev"
                              : strcmp(display->name, "sdl") == 0  ? "sdl"
                              : strcmp(display->name, "term") == 0 ? "term"
                                                                   : "none";
  const char* input_value = EnvOr("KVGUI_INPUT", default_input);
  EngineChoice input_choice;
  const InputEngine* input = nullptr;
  bool input_known = SplitChoice(input_value, &input_choice);
  if (input_known && strcmp(input_choice.name, "evdev") == 0) {
    input = &kEvdevInput;
  } else if (input_known && strcmp(input_choice.name, "sdl") == 0) {
    if (kSdlInput == nullptr) {
      StartError("input engine sdl: not in this build (built without SDL2)");
      return 1;
    }
    input = kSdlInput;
  } else if (input_known && strcmp(input_choice.name, "term") == 0) {
    input = &kTermInput;
  } else if (!input_known || strcmp(input_value, "none") != 0) {
    StartError("KVGUI_INPUT=%s: unknown input engine (evdev[:DEVICE], sdl, term, none)",
               input_value);
    return 1;
  }

  const char* clock_value = EnvOr("KVGUI_CLOCK", "real");
  bool manual_clock = strcmp(clock_value, "manual") == 0;
  if (!manual_clock && strcmp(clock_value, "real") != 0) {
    StartError("KVGUI_CLOCK=%s: unknown clock (real or manual)", clock_value);
    return 1;
  }

  // Start-up runs in the order control FIFO, display, input, window. Each failure undoes the
  // earlier steps in reverse order.
  const char* control_path = getenv("KVGUI_CONTROL");
  char error[256] = "failed";
  if (control_path != nullptr && *control_path != 0 &&
      !ControlOpen(control_path, error, sizeof error)) {
    StartError("control FIFO %s: %s", control_path, error);
    return 1;
  }
  if (!StartDisplay(display, display_choice.arg)) {
    ControlClose();
    return 1;
  }
  if (input != nullptr && !input->start(input_choice.arg, error, sizeof error)) {
    StartError("input engine %s: %s", input->name, error);
    StopDisplay();
    ControlClose();
    return 1;
  }
  if (!WindowStartup(manual_clock, input, error, sizeof error)) {
    StartError("%s", error);
    if (input != nullptr) input->stop();
    StopDisplay();
    ControlClose();
    return 1;
  }
  // The panel's data is set only once every step has succeeded, so a failed InitGUI leaves it
  // unchanged.
  input_engine = input;
  ResetDcs();
  g_rcScr = ScreenRect();
  FillSystemColours();
  __mg_hwnd_desktop = kDesktopWindow;
  __mg_def_proc[0] = DefaultWindowProc;
  running = true;
  return 0;
}

// Shuts down in the reverse of InitGUI's start-up order: windows first, then input, display and
// the control FIFO.
void TerminateGUI(int result) {
  if (!running) return;
  running = false;
  WindowShutdown();
  ResetDcs();
  if (input_engine != nullptr) input_engine->stop();
  input_engine = nullptr;
  StopDisplay();
  ControlClose();
  g_rcScr = RECT{0, 0, 0, 0};
}
