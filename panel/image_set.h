// The 24 pictures the panel draws from, decoded once at start-up and held for the whole run.
// Paths are relative to the working directory.
#pragma once

#include "kvgui.h"

constexpr int kImageCount = 24;

enum ImageIndex {
  IMG_LOGO = 0,     // loaded and held, never drawn
  IMG_MAIN = 1,     // the background
  IMG_DIGIT_0 = 2,  // "0".."9" at 2..11
  IMG_CURSOR = 12,
  IMG_STATUS_IDLE = 13,
  IMG_STATUS_RING = 14,
  IMG_STATUS_INCALL = 15,
  IMG_STATUS_NOANSWER = 16,
  IMG_STATUS_READY = 17,
  IMG_STATUS_IDLE_FLOOR1 = 18,
  IMG_STATUS_IDLE_FLOOR2 = 19,
  IMG_STATUS_IDLE_DASH = 20,
  IMG_LABEL_NUMBER = 21,
  IMG_LABEL_FLOOR = 22,
  IMG_LABEL_DASH = 23,
};

extern const char* const kImageFiles[kImageCount];
extern BITMAP ImageSet[kImageCount];

// Loads all 24 in index order, then keys 2..23 on their own top-left pixel. Returns 0, or 1 at
// the first picture that fails (no later one is tried; those loaded stay loaded).
int LoadImageSet();
// Releases all 24 pictures. Returns 0.
int UnloadImageSet();
