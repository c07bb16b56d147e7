// The headless display: a 480x272 screen in memory, like the device's panel; nothing is shown.
// Its argument picks the pixel format (rgb565 by default) so that tests can run every format.
#include <cstdio>
#include <cstring>

#include "core.h"

namespace kvgui {
namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 272;

// Sized for the widest format at 4 bytes per pixel; with a 2-byte format only the first kHeight *
// screen_pitch bytes are used.
uint8_t pixels[kWidth * kHeight * 4];
// Matches rgb565 until Start sets it from the chosen format.
int screen_pitch = kWidth * 2;
int bytes_per_pixel = 2;
int presents = 0;

bool Start(const char* arg, int* width, int* height, PixelFormat* format, char* error,
           size_t error_size) {
  static const struct {
    const char* name;
    PixelFormat format;
  } kFormats[] = {{"rgb565", PixelFormat::kRGB565},
                  {"bgr565", PixelFormat::kBGR565},
                  {"xrgb8888", PixelFormat::kXRGB8888},
                  {"xbgr8888", PixelFormat::kXBGR8888}};
  PixelFormat chosen = PixelFormat::kRGB565;
  if (arg != nullptr && *arg != 0) {
    bool known = false;
    for (const auto& f : kFormats) {
      // On a match both flags are set; the names differ, so at most one entry matches.
      if (strcmp(arg, f.name) == 0) chosen = f.format, known = true;
    }
    if (!known) {
      snprintf(error, error_size,
               "unknown pixel format \"%s\" (rgb565, bgr565, xrgb8888 or xbgr8888)", arg);
      return false;
    }
  }
  bytes_per_pixel = BytesPerPixel(chosen);
  screen_pitch = kWidth * bytes_per_pixel;
  // Each Start clears the screen and the present count, so a test sees black and zero presents.
  memset(pixels, 0, sizeof pixels);
  presents = 0;
  *width = kWidth;
  *height = kHeight;
  *format = chosen;
  return true;
}

void Present(const uint8_t* frame, int pitch, const RECT& changed) {
  RECT r = Intersect(changed, RECT{0, 0, kWidth, kHeight});
  // One column offset serves both buffers, since it depends only on bytes_per_pixel; each row uses
  // its own pitch.
  size_t offset = static_cast<size_t>(r.left) * bytes_per_pixel;
  size_t bytes = static_cast<size_t>(r.right - r.left) * bytes_per_pixel;
  for (int y = r.top; y < r.bottom; ++y) {
    memcpy(pixels + static_cast<size_t>(y) * screen_pitch + offset,
           frame + static_cast<size_t>(y) * pitch + offset, bytes);
  }
  // Counts every call, also those whose rectangle copies nothing.
  ++presents;
}

void Stop() {}

}  // namespace

const DisplayEngine kHeadlessDisplay = {"headless", Start, Present, Stop};

const uint8_t* HeadlessScreen(int* pitch) {
  // A null pitch skips reporting it; the pixels come back either way.
  if (pitch != nullptr) *pitch = screen_pitch;
  return pixels;
}

int HeadlessPresentCount() {
  return presents;
}

}  // namespace kvgui
