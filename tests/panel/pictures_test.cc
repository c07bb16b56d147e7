// The shipped pictures on the device's 16-bit screen: every picture loads, and each keyed picture
// blends into the background behind its box, with few pixels near the key that escape it (the
// halo a visitor would see around digits, labels and banners).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "headless_gui.h"
#include "image_set.h"
#include "kvgui.h"
#include "screen_layout.h"

namespace {

struct Box {
  int x, y;
};

// Where each keyed picture stands on the screen (its top-left corner).
Box BoxOf(int index) {
  const int label_y = PanelLayout[LAYOUT_DIGIT_Y] + kLabelDrop;
  if (index >= IMG_DIGIT_0 && index <= IMG_CURSOR) {
    return {PanelLayout[LAYOUT_SLOT_X], PanelLayout[LAYOUT_DIGIT_Y]};
  }
  if (index >= IMG_STATUS_IDLE && index <= IMG_STATUS_IDLE_DASH) return {0, kBannerY};
  if (index == IMG_LABEL_NUMBER) return {PanelLayout[LAYOUT_NUMBER_LABEL_X], label_y};
  if (index == IMG_LABEL_FLOOR) return {PanelLayout[LAYOUT_FLOOR_LABEL_X], label_y};
  return {PanelLayout[LAYOUT_DASH_LABEL_X], label_y};
}

// An RGB565 pixel as 8-bit channels.
void Unpack(gal_pixel p, int* r, int* g, int* b) {
  *r = (p >> 11 & 31) * 255 / 31;
  *g = (p >> 5 & 63) * 255 / 63;
  *b = (p & 31) * 255 / 31;
}

class ShippedPictures : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHeadlessGui("pictures_test"));
    for (int i = 0; i < kImageCount; ++i) {
      std::string path = std::string(REPO_RES_DIR) + "/" + (kImageFiles[i] + 4);  // after "res/"
      ASSERT_EQ(LoadBitmapFromFile(HDC_SCREEN, &pictures_[i], path.c_str()), 0) << path;
    }
  }
  void TearDown() override {
    for (BITMAP& b : pictures_) UnloadBitmap(&b);
    TerminateGUI(0);
  }
  BITMAP pictures_[kImageCount] = {};
};

TEST_F(ShippedPictures, KeyedPicturesBlendIntoTheBackground) {
  const BITMAP& main = pictures_[IMG_MAIN];
  for (int i = IMG_DIGIT_0; i < kImageCount; ++i) {
    SCOPED_TRACE(kImageFiles[i]);
    const BITMAP& b = pictures_[i];
    gal_pixel key = GetPixelInBitmapEx(&b, 0, 0, nullptr);
    Box box = BoxOf(i);
    // The key is the background's own colour behind the box, so edge noise blends in.
    EXPECT_EQ(key, GetPixelInBitmapEx(&main, box.x, box.y, nullptr));

    int kr, kg, kb;
    Unpack(key, &kr, &kg, &kb);
    int halo = 0;
    for (int y = 0; y < b.height; ++y) {
      for (int x = 0; x < b.width; ++x) {
        gal_pixel p = GetPixelInBitmapEx(&b, x, y, nullptr);
        if (p == key) continue;
        int r, g, bl;
        Unpack(p, &r, &g, &bl);
        if (abs(r - kr) <= 24 && abs(g - kg) <= 24 && abs(bl - kb) <= 24) ++halo;
      }
    }
    EXPECT_LE(halo, 32) << "pixels near the key colour that are drawn";
  }
}

}  // namespace
