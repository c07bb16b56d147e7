/*
 * Holds the 24 pictures in ImageIndex order: kImageFiles gives each index's path, and LoadImageSet
 * decodes them into ImageSet, which the painter draws from.
 */
#include "image_set.h"

const char* const kImageFiles[kImageCount] = {
    "res/logo.jpg",
    "res/main.jpg",
    "res/0.jpg",
    "res/1.jpg",
    "res/2.jpg",
    "res/3.jpg",
    "res/4.jpg",
    "res/5.jpg",
    "res/6.jpg",
    "res/7.jpg",
    "res/8.jpg",
    "res/9.jpg",
    "res/_.jpg",
    "res/status_idle.jpg",
    "res/status_ring.jpg",
    "res/status_incall.jpg",
    "res/status_noanswer.jpg",
    "res/status_ready.jpg",
    "res/status_idle_floor1.jpg",
    "res/status_idle_floor2.jpg",
    "res/status_idle_dash.jpg",
    "res/number.jpg",
    "res/floor.jpg",
    "res/dash.jpg",
};

BITMAP ImageSet[kImageCount];

int LoadImageSet() {
  for (int i = 0; i < kImageCount; ++i) {
    if (LoadBitmapFromFile(HDC_SCREEN, &ImageSet[i], kImageFiles[i]) != 0) return 1;
  }
  // Every picture drawn over the background leaves out its own corner colour.
  for (int i = IMG_DIGIT_0; i < kImageCount; ++i) ImageSet[i].type = BMP_TYPE_COLORKEY;
  for (int i = IMG_DIGIT_0; i < kImageCount; ++i) {
    // Indices 0 and 1, the logo and the background, are not keyed, so the background covers its
    // box whole.
    ImageSet[i].color_key = GetPixelInBitmapEx(&ImageSet[i], 0, 0, nullptr);
  }
  return 0;
}

int UnloadImageSet() {
  for (int i = 0; i < kImageCount; ++i) UnloadBitmap(&ImageSet[i]);
  return 0;
}
