// Desktop window display and keyboard: the 480x272 screen in an SDL window, scaled up by a whole
// factor with no smoothing, so the panel can be run and looked at on a workstation.
#include <SDL.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "sdl_engine.h"

namespace kvgui {
namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 272;
constexpr int kDefaultScale = 2;
constexpr int kMaxScale = 8;

// The running window; window is null when the display is stopped.
struct SdlState {
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  bool input_running = false;
  // The character reported at each key's press, so its release reports the same one even
  // when Shift changed in between; 0 for keys not down.
  char held[SDL_NUM_SCANCODES] = {};
};
SdlState sdl_state;

// Whole numbers 1..8 only: anything else is a typo better reported than guessed at.
// SDL is loaded only when the desktop window is asked for: linking it would map SDL and the
// dozens of libraries under it into every panel, also on the device's framebuffer.
struct SdlApi {
  decltype(&SDL_CreateRenderer) CreateRenderer;
  decltype(&SDL_CreateTexture) CreateTexture;
  decltype(&SDL_CreateWindow) CreateWindow;
  decltype(&SDL_DestroyRenderer) DestroyRenderer;
  decltype(&SDL_DestroyTexture) DestroyTexture;
  decltype(&SDL_DestroyWindow) DestroyWindow;
  decltype(&SDL_GetError) GetError;
  decltype(&SDL_GetNumVideoDrivers) GetNumVideoDrivers;
  decltype(&SDL_GetRendererOutputSize) GetRendererOutputSize;
  decltype(&SDL_GetVideoDriver) GetVideoDriver;
  decltype(&SDL_InitSubSystem) InitSubSystem;
  decltype(&SDL_PollEvent) PollEvent;
  decltype(&SDL_Quit) Quit;
  decltype(&SDL_QuitSubSystem) QuitSubSystem;
  decltype(&SDL_RenderClear) RenderClear;
  decltype(&SDL_RenderCopy) RenderCopy;
  decltype(&SDL_RenderPresent) RenderPresent;
  decltype(&SDL_RenderReadPixels) RenderReadPixels;
  decltype(&SDL_SetHint) SetHint;
  decltype(&SDL_SetRenderDrawColor) SetRenderDrawColor;
  decltype(&SDL_SetTextureScaleMode) SetTextureScaleMode;
  decltype(&SDL_UpdateTexture) UpdateTexture;
  decltype(&SDL_WasInit) WasInit;
};
SdlApi api;

bool LoadSdl(char* error, size_t error_size) {
  static void* library = nullptr;
  if (library != nullptr) return true;
  void* lib = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    snprintf(error, error_size, "cannot load libSDL2-2.0.so.0: %s", dlerror());
    return false;
  }
  struct Entry {
    const char* name;
    void** slot;
  };
#define LOAD(f) \
  { "SDL_" #f, reinterpret_cast<void**>(&api.f) }
  const Entry entries[] = {
      LOAD(CreateRenderer),
      LOAD(CreateTexture),
      LOAD(CreateWindow),
      LOAD(DestroyRenderer),
      LOAD(DestroyTexture),
      LOAD(DestroyWindow),
      LOAD(GetError),
      LOAD(GetNumVideoDrivers),
      LOAD(GetRendererOutputSize),
      LOAD(GetVideoDriver),
      LOAD(InitSubSystem),
      LOAD(PollEvent),
      LOAD(Quit),
      LOAD(QuitSubSystem),
      LOAD(RenderClear),
      LOAD(RenderCopy),
      LOAD(RenderPresent),
      LOAD(RenderReadPixels),
      LOAD(SetHint),
      LOAD(SetRenderDrawColor),
      LOAD(SetTextureScaleMode),
      LOAD(UpdateTexture),
      LOAD(WasInit),
  };
#undef LOAD
  for (const Entry& e : entries) {
    *e.slot = dlsym(lib, e.name);
    if (*e.slot == nullptr) {
      snprintf(error, error_size, "libSDL2-2.0.so.0 has no %s", e.name);
      dlclose(lib);
      return false;
    }
  }
  library = lib;
  return true;
}

bool ParseScale(const char* arg, int* scale) {
  if (arg == nullptr || *arg == 0) {
    *scale = kDefaultScale;
    return true;
  }
  if (arg[0] < '1' || arg[0] > '0' + kMaxScale || arg[1] != 0) return false;
  *scale = arg[0] - '0';
  return true;
}

// Leaves SDL entirely once neither engine uses it, so a stopped GUI holds no display connection.
void QuitSdlIfUnused() {
  if (api.WasInit(SDL_INIT_EVERYTHING) == 0) api.Quit();
}

void DestroyWindow() {
  if (sdl_state.texture != nullptr) api.DestroyTexture(sdl_state.texture);
  if (sdl_state.renderer != nullptr) api.DestroyRenderer(sdl_state.renderer);
  if (sdl_state.window != nullptr) api.DestroyWindow(sdl_state.window);
  sdl_state.texture = nullptr;
  sdl_state.renderer = nullptr;
  sdl_state.window = nullptr;
}

// With no display to reach, SDL falls back to drivers that show nothing (offscreen, dummy and its
// evdev variant): for us that is a failure, so only the others are offered, unless
// SDL_VIDEODRIVER chooses.
bool OfferVisibleVideoDrivers() {
  std::string list;
  for (int i = 0; i < api.GetNumVideoDrivers(); ++i) {
    const char* name = api.GetVideoDriver(i);
    if (strcmp(name, "offscreen") == 0 || strcmp(name, "dummy") == 0 ||
        strcmp(name, "evdev") == 0) {
      continue;
    }
    // Without a compositor named, the Wayland library only adds its own complaint on stderr.
    if (strcmp(name, "wayland") == 0 && getenv("WAYLAND_DISPLAY") == nullptr) continue;
    if (!list.empty()) list += ',';
    list += name;
  }
  if (list.empty()) return false;
  // Refused (and harmless) when SDL_VIDEODRIVER is set: the user's choice stands.
  api.SetHint(SDL_HINT_VIDEODRIVER, list.c_str());
  return true;
}

// Renders the texture over the whole window (not yet shown).
void Redraw() {
  api.RenderClear(sdl_state.renderer);
  api.RenderCopy(sdl_state.renderer, sdl_state.texture, nullptr, nullptr);
}

bool StartDisplay(const char* arg, int* width, int* height, PixelFormat* format, char* error,
                  size_t error_size) {
  if (sdl_state.window != nullptr) {
    snprintf(error, error_size, "already started");
    return false;
  }
  int scale = 0;
  if (!ParseScale(arg, &scale)) {
    snprintf(error, error_size, "bad scale \"%s\" (a whole number from 1 to %d)", arg, kMaxScale);
    return false;
  }
  if (!LoadSdl(error, error_size)) return false;
  // Signals keep their usual meaning; the window close button is the way to ask for a close.
  api.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (!OfferVisibleVideoDrivers()) {
    snprintf(error, error_size, "cannot start SDL video: no driver that shows a window");
    return false;
  }
  if (api.InitSubSystem(SDL_INIT_VIDEO) != 0) {
    const bool no_display = getenv("DISPLAY") == nullptr && getenv("WAYLAND_DISPLAY") == nullptr;
    snprintf(error, error_size, "cannot start SDL video: %s%s", api.GetError(),
             no_display ? " (neither DISPLAY nor WAYLAND_DISPLAY is set)" : "");
    QuitSdlIfUnused();
    return false;
  }
  sdl_state.window = api.CreateWindow("kv610ui", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                      kWidth * scale, kHeight * scale, 0);
  if (sdl_state.window != nullptr) {
    sdl_state.renderer = api.CreateRenderer(sdl_state.window, -1, 0);
  }
  if (sdl_state.renderer != nullptr) {
    sdl_state.texture = api.CreateTexture(sdl_state.renderer, SDL_PIXELFORMAT_RGB565,
                                          SDL_TEXTUREACCESS_STREAMING, kWidth, kHeight);
  }
  if (sdl_state.texture == nullptr ||
      api.SetTextureScaleMode(sdl_state.texture, SDL_ScaleModeNearest) != 0) {
    snprintf(error, error_size, "cannot create the window: %s", api.GetError());
    DestroyWindow();
    api.QuitSubSystem(SDL_INIT_VIDEO);
    QuitSdlIfUnused();
    return false;
  }
  api.SetRenderDrawColor(sdl_state.renderer, 0, 0, 0, 255);
  // Black until the first frame, rather than whatever the window system left there.
  std::vector<uint8_t> black(kWidth * kHeight * 2, 0);
  api.UpdateTexture(sdl_state.texture, nullptr, black.data(), kWidth * 2);
  Redraw();
  api.RenderPresent(sdl_state.renderer);
  *width = kWidth;
  *height = kHeight;
  *format = PixelFormat::kRGB565;
  return true;
}

void Present(const uint8_t* frame, int pitch, const RECT& changed) {
  if (sdl_state.window == nullptr) return;
  const SDL_Rect r = {std::max(changed.left, 0), std::max(changed.top, 0),
                      std::min(changed.right, kWidth) - std::max(changed.left, 0),
                      std::min(changed.bottom, kHeight) - std::max(changed.top, 0)};
  if (r.w > 0 && r.h > 0) {
    api.UpdateTexture(sdl_state.texture, &r, frame + static_cast<size_t>(r.y) * pitch + r.x * 2,
                      pitch);
  }
  Redraw();
  api.RenderPresent(sdl_state.renderer);
}

void StopDisplay() {
  if (sdl_state.window == nullptr) return;
  DestroyWindow();
  api.QuitSubSystem(SDL_INIT_VIDEO);
  QuitSdlIfUnused();
}

bool StartInput(const char* arg, char* error, size_t error_size) {
  // Keys come from the window, so there is nothing to read without it.
  if (sdl_state.window == nullptr) {
    snprintf(error, error_size, "needs the sdl display (KVGUI_DISPLAY=sdl)");
    return false;
  }
  if (sdl_state.input_running) {
    snprintf(error, error_size, "already started");
    return false;
  }
  if (api.InitSubSystem(SDL_INIT_EVENTS) != 0) {
    snprintf(error, error_size, "cannot start SDL events: %s", api.GetError());
    return false;
  }
  memset(sdl_state.held, 0, sizeof sdl_state.held);
  sdl_state.input_running = true;
  return true;
}

int InputFd() {
  return -1;
}

void Pump(const InputSink& sink) {
  if (!sdl_state.input_running) return;
  SDL_Event e;
  while (api.PollEvent(&e)) {
    switch (e.type) {
      case SDL_KEYDOWN: {
        const SDL_Scancode sc = e.key.keysym.scancode;
        if (e.key.repeat != 0 || sc < 0 || sc >= SDL_NUM_SCANCODES || sdl_state.held[sc] != 0) {
          break;
        }
        const int ch = sdl::KeyChar(e.key.keysym.sym, e.key.keysym.mod);
        if (ch < 0) break;
        sdl_state.held[sc] = static_cast<char>(ch);
        sink.key(ch, true);
        break;
      }
      case SDL_KEYUP: {
        const SDL_Scancode sc = e.key.keysym.scancode;
        if (sc < 0 || sc >= SDL_NUM_SCANCODES || sdl_state.held[sc] == 0) break;
        const int ch = sdl_state.held[sc];
        sdl_state.held[sc] = 0;
        sink.key(ch, false);
        break;
      }
      case SDL_WINDOWEVENT:
        // SDL also queues SDL_QUIT after the last window's close event; this one suffices.
        if (e.window.event == SDL_WINDOWEVENT_CLOSE) {
          sink.close();
        } else if (e.window.event == SDL_WINDOWEVENT_EXPOSED && sdl_state.window != nullptr) {
          Redraw();
          api.RenderPresent(sdl_state.renderer);
        }
        break;
      default:
        break;
    }
  }
}

void StopInput() {
  if (!sdl_state.input_running) return;
  sdl_state.input_running = false;
  api.QuitSubSystem(SDL_INIT_EVENTS);
  QuitSdlIfUnused();
}

const DisplayEngine kDisplay = {"sdl", StartDisplay, Present, StopDisplay};
const InputEngine kInput = {"sdl", StartInput, InputFd, Pump, StopInput};

}  // namespace

namespace sdl {

int KeyChar(int32_t sym, uint16_t mod) {
  const bool shift = (mod & KMOD_SHIFT) != 0;
  if (sym >= SDLK_0 && sym <= SDLK_9) {
    if (!shift) return '0' + (sym - SDLK_0);
    if (sym == SDLK_3) return '#';
    if (sym == SDLK_8) return '*';
    return -1;
  }
  switch (sym) {
    case SDLK_KP_0:
      return '0';
    case SDLK_KP_1:
      return '1';
    case SDLK_KP_2:
      return '2';
    case SDLK_KP_3:
      return '3';
    case SDLK_KP_4:
      return '4';
    case SDLK_KP_5:
      return '5';
    case SDLK_KP_6:
      return '6';
    case SDLK_KP_7:
      return '7';
    case SDLK_KP_8:
      return '8';
    case SDLK_KP_9:
      return '9';
    case SDLK_KP_MULTIPLY:
    case SDLK_ASTERISK:
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return '*';
    case SDLK_HASH:
    case SDLK_KP_HASH:
    case SDLK_BACKSPACE:
      return '#';
    default:
      return -1;
  }
}

bool ReadWindow(std::vector<uint32_t>* pixels, int* width, int* height) {
  if (sdl_state.window == nullptr) return false;
  if (api.GetRendererOutputSize(sdl_state.renderer, width, height) != 0) {
    fprintf(stderr, "kvgui sdl: %s\n", api.GetError());
    return false;
  }
  pixels->assign(static_cast<size_t>(*width) * *height, 0);
  Redraw();
  if (api.RenderReadPixels(sdl_state.renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, pixels->data(),
                           *width * 4) != 0) {
    fprintf(stderr, "kvgui sdl: %s\n", api.GetError());
    return false;
  }
  api.RenderPresent(sdl_state.renderer);
  return true;
}

}  // namespace sdl

const DisplayEngine* const kSdlDisplay = &kDisplay;
const InputEngine* const kSdlInput = &kInput;

}  // namespace kvgui
