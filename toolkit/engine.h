// The seam between the kvgui core and its display and input engines. The core owns the frame
// (the off-screen picture of the whole screen) and everything above; an engine only shows frames
// and delivers keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvgui.h"
#include "pixel_format.h"

namespace kvgui {

struct DisplayEngine {
  const char* name;
  // Starts the display with the text after "name:" (or null). Sets the screen size and pixel
  // format. On failure writes a reason into error and returns false.
  bool (*start)(const char* arg, int* width, int* height, PixelFormat* format, char* error,
                size_t error_size);
  // Shows the frame (pitch bytes per row, the screen's format); only the rows and columns in
  // changed differ from what was last shown.
  void (*present)(const uint8_t* frame, int pitch, const RECT& changed);
  // Restores whatever start changed (console mode, window).
  void (*stop)();
};

// Called by input engines on the GUI thread: a key with its character code went down or up.
// A window-close request from the engine (a desktop window's close button) is close.
struct InputSink {
  void (*key)(int code, bool down);
  void (*close)();
};

struct InputEngine {
  const char* name;
  bool (*start)(const char* arg, char* error, size_t error_size);
  // A descriptor the core polls for readability, or -1 when the engine must be pumped every
  // few milliseconds instead.
  int (*fd)();
  // Reads what is pending without blocking and reports it to sink.
  void (*pump)(const InputSink& sink);
  void (*stop)();
};

// The engines, each in its own file. sdl is null when the build has no SDL2.
extern const DisplayEngine kFbdevDisplay;
extern const DisplayEngine kHeadlessDisplay;
extern const DisplayEngine kTermDisplay;
extern const DisplayEngine* const kSdlDisplay;
extern const InputEngine kEvdevInput;
extern const InputEngine kTermInput;
extern const InputEngine* const kSdlInput;

}  // namespace kvgui
