// The pixel formats of screens and frames, and conversion between their pixels and 8-bit RGB.
// Inline, so that a loop over pixels of a known format costs no call per pixel.
#pragma once

#include <cstdint>

#include "kvgui.h"

namespace kvgui {

enum class PixelFormat { kRGB565, kBGR565, kXRGB8888, kXBGR8888 };

inline int BytesPerPixel(PixelFormat f) {
  return f == PixelFormat::kRGB565 || f == PixelFormat::kBGR565 ? 2 : 4;
}

inline gal_pixel PixelFromRgb(PixelFormat format, uint8_t r, uint8_t g, uint8_t b) {
  switch (format) {
    case PixelFormat::kRGB565:
      return static_cast<gal_pixel>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
    case PixelFormat::kBGR565:
      return static_cast<gal_pixel>((b >> 3) << 11 | (g >> 2) << 5 | (r >> 3));
    case PixelFormat::kXRGB8888:
      return 0xFF000000u | static_cast<gal_pixel>(r) << 16 | static_cast<gal_pixel>(g) << 8 | b;
    case PixelFormat::kXBGR8888:
      return 0xFF000000u | static_cast<gal_pixel>(b) << 16 | static_cast<gal_pixel>(g) << 8 | r;
  }
  return 0;
}

inline void RgbFromPixel(PixelFormat format, gal_pixel pixel, uint8_t rgb[3]) {
  // 5 and 6 bit fields are scaled to 0..255 with rounding, so white stays 255.
  auto five = [](gal_pixel v) { return static_cast<uint8_t>((v * 255 + 15) / 31); };
  auto six = [](gal_pixel v) { return static_cast<uint8_t>((v * 255 + 31) / 63); };
  switch (format) {
    case PixelFormat::kRGB565:
      rgb[0] = five(pixel >> 11 & 0x1F), rgb[1] = six(pixel >> 5 & 0x3F),
      rgb[2] = five(pixel & 0x1F);
      return;
    case PixelFormat::kBGR565:
      rgb[0] = five(pixel & 0x1F), rgb[1] = six(pixel >> 5 & 0x3F),
      rgb[2] = five(pixel >> 11 & 0x1F);
      return;
    case PixelFormat::kXRGB8888:
      rgb[0] = pixel >> 16 & 0xFF, rgb[1] = pixel >> 8 & 0xFF, rgb[2] = pixel & 0xFF;
      return;
    case PixelFormat::kXBGR8888:
      rgb[0] = pixel & 0xFF, rgb[1] = pixel >> 8 & 0xFF, rgb[2] = pixel >> 16 & 0xFF;
      return;
  }
}

}  // namespace kvgui
