// Drawing bitmaps: stretch geometry, clipping, the exact colour key, and DC clip rectangles; for
// 2- and 4-byte pixels.
#include <climits>

#include "gui_test_support.h"

namespace {

constexpr uint32_t kBackground = 0x0123;

// A distinct value per source pixel, so that every destination pixel tells where it came from.
uint32_t Source(int x, int y) {
  // For example Source(3, 2) is 0x1000 + 2 * 64 + 3 = 0x1083; every value is at least 0x1000, so
  // none equals kBackground, and on this screen all fit in 16 bits.
  return 0x1000u + static_cast<uint32_t>(y) * 64 + x;
}

class DcTest : public GuiTest, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // The parameter is the whole KVGUI_DISPLAY value; painting kBackground everywhere lets the
    // checks tell drawn pixels from untouched ones.
    Start(GetParam());
    BITMAP back = MakeBitmap(1, 1, [](int, int) { return kBackground; });
    FillBoxWithBitmap(HDC_SCREEN, 0, 0, 480, 272, &back);
    UnloadBitmap(&back);
  }
};

// Checks the whole screen after drawing a w x h bitmap of Source pixels into the box x, y, w, h:
// inside, nearest neighbour with exact integer steps; outside, untouched.
void ExpectBox(int x, int y, int w, int h, int bw, int bh) {
  int wrong = 0;
  for (int sy = 0; sy < 272; ++sy) {
    for (int sx = 0; sx < 480; ++sx) {
      // A zero w or h leaves no pixel inside, so the division below never runs and the whole
      // screen must be background.
      bool inside = sx >= x && sx < x + w && sy >= y && sy < y + h;
      // Source column is (sx - x) * bw / w in 64 bits, rounded down: in the uneven case screen
      // column 40 is 9 past x 31, and 9 * 10 / 23 gives column 3.
      uint32_t want = inside ? Source(static_cast<int>((sx - x) * static_cast<int64_t>(bw) / w),
                                      static_cast<int>((sy - y) * static_cast<int64_t>(bh) / h))
                             : kBackground;
      if (ScreenPixel(sx, sy) != want && ++wrong <= 5) {
        ADD_FAILURE() << "at " << sx << "," << sy << ": " << std::hex << ScreenPixel(sx, sy)
                      << " instead of " << want;
      }
    }
  }
  EXPECT_EQ(0, wrong);
}

TEST_P(DcTest, StretchGeometry) {
  static const struct {
    const char* name;
    int x, y, w, h, bw, bh;
  } kCases[] = {
      {"same size", 100, 50, 16, 8, 16, 8},
      {"twice", 7, 9, 32, 16, 16, 8},
      {"half", 200, 100, 8, 4, 16, 8},
      {"uneven", 31, 17, 23, 11, 10, 6},
      {"one pixel to many", 3, 3, 5, 7, 1, 1},
      {"off the left and top", -5, -3, 16, 8, 16, 8},
      {"off the right and bottom", 470, 266, 20, 12, 10, 6},
      {"larger than the screen", -100, -50, 700, 400, 40, 30},
  };
  // Repainting the background per case keeps pixels of the previous case from counting as drawn
  // outside this box.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BITMAP back = MakeBitmap(1, 1, [](int, int) { return kBackground; });
    FillBoxWithBitmap(HDC_SCREEN, 0, 0, 480, 272, &back);
    UnloadBitmap(&back);
    BITMAP bmp = MakeBitmap(c.bw, c.bh, Source);
    // Boxes partly off screen still expect true; for the larger-than-screen case, screen 0, 0 maps
    // to source 100 * 40 / 700 = 5, 50 * 30 / 400 = 3.
    EXPECT_TRUE(FillBoxWithBitmap(HDC_SCREEN, c.x, c.y, c.w, c.h, &bmp));
    ExpectBox(c.x, c.y, c.w, c.h, c.bw, c.bh);
    UnloadBitmap(&bmp);
  }
}

TEST_P(DcTest, SpotChecksOfCopyDoubleAndHalf) {
  BITMAP bmp = MakeBitmap(16, 8, Source);
  FillBoxWithBitmap(HDC_SCREEN, 0, 0, 16, 8, &bmp);
  EXPECT_EQ(Source(0, 0), ScreenPixel(0, 0));
  EXPECT_EQ(Source(15, 7), ScreenPixel(15, 7));
  FillBoxWithBitmap(HDC_SCREEN, 100, 100, 32, 16, &bmp);
  // Doubled: screen 106, 104 and 107, 105 are offsets 6, 4 and 7, 5, both halving to source 3, 2.
  EXPECT_EQ(Source(3, 2), ScreenPixel(106, 104));
  EXPECT_EQ(Source(3, 2), ScreenPixel(107, 105));
  EXPECT_EQ(Source(15, 7), ScreenPixel(131, 115));
  FillBoxWithBitmap(HDC_SCREEN, 300, 200, 8, 4, &bmp);
  // Halved: offset 3, 1 from 300, 200 doubles to source 6, 2.
  EXPECT_EQ(Source(6, 2), ScreenPixel(303, 201));
  EXPECT_EQ(Source(14, 6), ScreenPixel(307, 203));
  UnloadBitmap(&bmp);
}

TEST_P(DcTest, NothingDrawnOffScreenOrForBadArguments) {
  BITMAP bmp = MakeBitmap(4, 4, Source);
  // Boxes wholly off screen expect true, not an error; the INT_MAX and INT_MIN boxes would show up
  // as drawn pixels in the last check if x + w wrapped.
  EXPECT_TRUE(FillBoxWithBitmap(HDC_SCREEN, 480, 0, 4, 4, &bmp));
  EXPECT_TRUE(FillBoxWithBitmap(HDC_SCREEN, -4, -4, 4, 4, &bmp));
  EXPECT_TRUE(FillBoxWithBitmap(HDC_SCREEN, INT_MAX - 1, INT_MAX - 1, INT_MAX, INT_MAX, &bmp));
  EXPECT_TRUE(FillBoxWithBitmap(HDC_SCREEN, INT_MIN, INT_MIN, 10, 10, &bmp));
  // False is expected only for a zero size, an invalid DC, a bitmap whose pixel size differs from
  // the screen's, and an unloaded bitmap.
  EXPECT_FALSE(FillBoxWithBitmap(HDC_SCREEN, 0, 0, 0, 4, &bmp));
  EXPECT_FALSE(FillBoxWithBitmap(HDC_INVALID, 0, 0, 4, 4, &bmp));
  BITMAP other_format = bmp;
  // 6 - bytes_per_pixel turns 2 into 4 and 4 into 2, the other format tested.
  other_format.bytes_per_pixel = static_cast<uint8_t>(6 - bmp.bytes_per_pixel);
  EXPECT_FALSE(FillBoxWithBitmap(HDC_SCREEN, 0, 0, 4, 4, &other_format));
  UnloadBitmap(&bmp);
  EXPECT_FALSE(FillBoxWithBitmap(HDC_SCREEN, 0, 0, 4, 4, &bmp));
  // An empty box: after every call above the whole screen must still be kBackground.
  ExpectBox(0, 0, 0, 0, 1, 1);
}

TEST_P(DcTest, OnlyTheExactKeyIsLeftOut) {
  const uint32_t key = 0x0F0F;
  // Values next to the key (one above, one below, bit 0x0800 flipped) must be drawn; only the two
  // exact key pixels may be left out.
  const uint32_t row[] = {key, key + 1, key - 1, key ^ 0x0800, 0x7777, key};
  BITMAP bmp = MakeBitmap(6, 1, [&](int x, int) { return row[x]; });
  bmp.type = BMP_TYPE_COLORKEY;
  bmp.color_key = key;
  // Same size (whole rows) and stretched (column table), over several rows.
  FillBoxWithBitmap(HDC_SCREEN, 10, 10, 6, 3, &bmp);
  FillBoxWithBitmap(HDC_SCREEN, 10, 20, 12, 2, &bmp);
  for (int x = 0; x < 6; ++x) {
    uint32_t want = row[x] == key ? kBackground : row[x];
    // Row 12 is the last of the three unstretched rows; in the doubled copy source x covers screen
    // columns 10 + 2x and 11 + 2x.
    EXPECT_EQ(want, ScreenPixel(10 + x, 12)) << x;
    EXPECT_EQ(want, ScreenPixel(10 + 2 * x, 21)) << x;
    EXPECT_EQ(want, ScreenPixel(11 + 2 * x, 20)) << x;
  }
  // Without the type the key means nothing.
  bmp.type = BMP_TYPE_NORMAL;
  FillBoxWithBitmap(HDC_SCREEN, 10, 30, 6, 1, &bmp);
  EXPECT_EQ(key, ScreenPixel(10, 30));
  UnloadBitmap(&bmp);
}

TEST_P(DcTest, PaintDcIsClippedToTheInvalidAreaPlusIncludedRectangles) {
  BITMAP bmp = MakeBitmap(480, 272, Source);
  HWND hwnd = Create();
  ShowWindow(hwnd, SW_SHOWNORMAL);
  BITMAP back = MakeBitmap(1, 1, [](int, int) { return kBackground; });
  FillBoxWithBitmap(HDC_SCREEN, 0, 0, 480, 272, &back);
  UnloadBitmap(&back);

  // Only the square 100..109 is invalid; the eraser opens 105..114 by 120..129 with
  // IncludeClipRect and copies the whole source image, so each pixel read back shows whether its
  // area was open.
  RECT invalid = {100, 100, 110, 110};
  InvalidateRect(hwnd, &invalid, TRUE);
  eraser = [&](HWND, HDC hdc, const RECT*) {
    RECT extra = {105, 120, 115, 130};
    IncludeClipRect(hdc, &extra);
    FillBoxWithBitmap(hdc, 0, 0, 480, 272, &bmp);
  };
  RunUntilIdle();
  EXPECT_EQ(Source(100, 100), ScreenPixel(100, 100));
  EXPECT_EQ(Source(109, 109), ScreenPixel(109, 109));
  EXPECT_EQ(Source(114, 129), ScreenPixel(114, 129));
  // Right and bottom edges are exclusive: column 115 and row 130 stay background, as does column
  // 99 left of the invalid square.
  EXPECT_EQ(kBackground, ScreenPixel(99, 100));
  EXPECT_EQ(kBackground, ScreenPixel(115, 129));
  EXPECT_EQ(kBackground, ScreenPixel(105, 130));

  // A client DC reaches the whole window.
  HDC hdc = GetClientDC(hwnd);
  RECT client;
  ASSERT_TRUE(GetClientRect(hwnd, &client));
  EXPECT_EQ(480, client.right);
  EXPECT_EQ(272, client.bottom);
  // A client DC has no invalid-area clip, so the full copy must land pixel for pixel.
  FillBoxWithBitmap(hdc, 0, 0, client.right, client.bottom, &bmp);
  ReleaseDC(hdc);
  ExpectBox(0, 0, 480, 272, 480, 272);
  UnloadBitmap(&bmp);
}

INSTANTIATE_TEST_SUITE_P(Formats, DcTest, testing::Values("headless:rgb565", "headless:xrgb8888"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param + 9);
                         });

}  // namespace
