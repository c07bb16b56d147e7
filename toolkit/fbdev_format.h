// The framebuffer engine's logic that needs no device: reading the driver's screen info into a
// plan (pixel format, page flipping or copying, offsets), and presenting a frame into a mapping.
#pragma once

#include <linux/fb.h>

#include <cstddef>
#include <cstdint>

#include "engine.h"

namespace kvgui::fbdev {

struct ScreenPlan {
  PixelFormat format;
  int width, height;    // visible pixels
  int bytes_per_pixel;  // 2 or 4
  int pitch;            // bytes per row in the mapping (line_length)
  int x_bytes;          // bytes from a row's start to the first visible column (xoffset)
  int first_row;        // copying: the visible rows start here (yoffset)
  bool flip;            // two pages: draw into the hidden one, then pan to it
  uint32_t alpha_mask;  // 32 bpp with an alpha field: bits set in every pixel so it stays opaque
  size_t map_size;      // bytes of the device to map
};

// The pixel format for the driver's colour bit fields: RGB565, BGR565, XRGB8888 or XBGR8888;
// all-zero fields mean RGB565 at 16 bpp and XRGB8888 at 32 bpp. Else false with the reason.
bool PixelFormatFromInfo(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix,
                         PixelFormat* format, char* error, size_t error_size);

// True when two whole pages fit the virtual screen and the mapping and the driver can pan by
// a page height (a zero pan step means the driver cannot pan at all).
bool CanPageFlip(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix);

// Everything present needs from the screen info; false with the reason when the screen cannot
// be driven (pixel layout, a pitch or memory too small for the mode).
bool PlanScreen(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix, ScreenPlan* plan,
                char* error, size_t error_size);

// A mapped screen and what present keeps between frames.
struct Screen {
  ScreenPlan plan;
  uint8_t* base;  // the mapping, plan.map_size bytes
  // Flipping: the page on screen, and for each page the part that differs from the last frame
  // (both whole at start: the pages hold whatever was there before us).
  int shown;
  RECT stale[2];
  // Shows the page whose first row is given; false when the driver refuses.
  bool (*pan)(int first_row);
};

// Sets up flipping state for a fresh mapping; shown is the page the current y offset points into.
void InitScreen(Screen* screen, const ScreenPlan& plan, uint8_t* base, int y_offset,
                bool (*pan)(int first_row));

// Shows frame (the whole picture, plan.format, pitch bytes per row): with flipping, the hidden
// page is brought up to date and panned to; else the changed rectangle is copied into the
// visible rows. A refused pan switches to copying for good.
void PresentToScreen(Screen* screen, const uint8_t* frame, int pitch, const RECT& changed);

}  // namespace kvgui::fbdev
