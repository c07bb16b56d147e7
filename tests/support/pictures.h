// Picture files for tests: JPEG fixtures written with libjpeg, PNG snapshots read back with libpng.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Rgb8 {
  int r, g, b;
};

// Writes a JPEG (baseline, RGB, quality 100) whose pixel x, y has colour(x, y).
bool WriteJpeg(const std::string& path, int width, int height,
               const std::function<Rgb8(int, int)>& colour);

struct Png {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // 3 bytes per pixel, rows top to bottom
  Rgb8 At(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};
// Reads an 8-bit RGB PNG; false (with the reason) for anything else.
bool ReadPng(const std::string& path, Png* png, std::string* error);
