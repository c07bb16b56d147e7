// JPEG loading into every screen format, and files that are not whole JPEGs.
#include <cstdlib>

#include "gui_test_support.h"

namespace {

// One headless display per pixel format; Start opens the display named here, and the other fields
// give what that format should produce.
struct FormatCase {
  const char* display;
  kvgui::PixelFormat format;
  int bytes_per_pixel;
  uint32_t yellow;  // RGB2Pixel(255, 255, 0) without the unused byte of 32-bit formats
  int tolerance;    // JPEG at quality 100 plus the format's own rounding
};

// Yellow is full red plus full green. In RGB565 that is 0xF800|0x07E0 = 0xFFE0; BGR565 puts red in
// the low bits, 0x001F|0x07E0 = 0x07FF.
const FormatCase kFormats[] = {
    {"headless:rgb565", kvgui::PixelFormat::kRGB565, 2, 0xFFE0, 10},
    {"headless:bgr565", kvgui::PixelFormat::kBGR565, 2, 0x07FF, 10},
    {"headless:xrgb8888", kvgui::PixelFormat::kXRGB8888, 4, 0xFFFF00, 4},
    {"headless:xbgr8888", kvgui::PixelFormat::kXBGR8888, 4, 0x00FFFF, 4},
};

class BitmapFormatTest : public GuiTest, public testing::WithParamInterface<FormatCase> {};

// Turns the pixel back into 8-bit channels and checks each one within the format's tolerance;
// where names the spot in a failure.
void ExpectNear(const FormatCase& f, const Rgb8& want, uint32_t pixel, const char* where) {
  Rgb8 got = Unpack(f.format, pixel);
  EXPECT_NEAR(want.r, got.r, f.tolerance) << where;
  EXPECT_NEAR(want.g, got.g, f.tolerance) << where;
  EXPECT_NEAR(want.b, got.b, f.tolerance) << where;
}

TEST_P(BitmapFormatTest, DecodesIntoTheScreenFormat) {
  const FormatCase& f = GetParam();
  Start(f.display);
  // Keeps 16 bits for 2-byte formats and 24 for 4-byte ones, dropping the unused byte before
  // comparing.
  uint32_t mask = f.bytes_per_pixel == 2 ? 0xFFFF : 0xFFFFFF;
  RGB yellow = {255, 255, 0, 0};
  gal_pixel pixel = 0;
  RGB2Pixels(HDC_SCREEN, &yellow, &pixel, 1);
  EXPECT_EQ(f.yellow, pixel & mask);
  // Both conversion routes must give the same whole pixel, unused byte included.
  EXPECT_EQ(pixel, RGB2Pixel(HDC_SCREEN, 255, 255, 0));

  // Four flat quadrants: the colours and which way up the picture is.
  const Rgb8 kQuadrants[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}};
  std::string path = dir_.Path("quadrants.jpg");
  ASSERT_TRUE(
      WriteJpeg(path, 32, 32, [&](int x, int y) { return kQuadrants[(y / 16) * 2 + x / 16]; }));
  BITMAP bmp = {};
  ASSERT_EQ(0, LoadBitmapFromFile(HDC_SCREEN, &bmp, path.c_str()));
  EXPECT_EQ(32, bmp.width);
  EXPECT_EQ(32, bmp.height);
  EXPECT_EQ(f.bytes_per_pixel, bmp.bytes_per_pixel);
  // The pitch is width times bytes per pixel, so a 32-pixel row carries no padding.
  EXPECT_EQ(32 * f.bytes_per_pixel, bmp.pitch);
  EXPECT_EQ(BMP_TYPE_NORMAL, bmp.type);
  ExpectNear(f, kQuadrants[0], GetPixelInBitmapEx(&bmp, 8, 8, nullptr), "top left");
  ExpectNear(f, kQuadrants[1], GetPixelInBitmapEx(&bmp, 24, 8, nullptr), "top right");
  ExpectNear(f, kQuadrants[2], GetPixelInBitmapEx(&bmp, 8, 24, nullptr), "bottom left");
  ExpectNear(f, kQuadrants[3], GetPixelInBitmapEx(&bmp, 24, 24, nullptr), "bottom right");
  UnloadBitmap(&bmp);
  // Unloading clears bits, and the second call checks that unloading an already unloaded record
  // does no harm.
  EXPECT_EQ(nullptr, bmp.bits);
  UnloadBitmap(&bmp);

  // Sizes that are no multiple of the JPEG block: every pixel is there and flat.
  path = dir_.Path("odd.jpg");
  // 13×7 is no multiple of the 8-pixel JPEG block, so the edge blocks are only partly used.
  ASSERT_TRUE(WriteJpeg(path, 13, 7, [](int, int) { return Rgb8{255, 255, 255}; }));
  ASSERT_EQ(0, LoadBitmapFromFile(HDC_SCREEN, &bmp, path.c_str()));
  ASSERT_EQ(13, bmp.width);
  ASSERT_EQ(7, bmp.height);
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 13; ++x)
      ExpectNear(f, {255, 255, 255}, GetPixelInBitmapEx(&bmp, x, y, nullptr), "white");
  }
  UnloadBitmap(&bmp);
}

INSTANTIATE_TEST_SUITE_P(Formats, BitmapFormatTest, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<FormatCase>& info) {
                           // Skips the 9 characters of "headless:", so the instances are named
                           // after the format alone, such as "rgb565".
                           return std::string(info.param.display + 9);
                         });

using BitmapTest = GuiTest;

TEST_F(BitmapTest, BrokenFilesFailWithOneLineAndLeaveTheRecordAlone) {
  Start();
  std::string good = dir_.Path("good.jpg");
  ASSERT_TRUE(WriteJpeg(good, 64, 48, [](int x, int y) { return Rgb8{x * 4, y * 5, 128}; }));
  std::string jpeg;
  ASSERT_TRUE(ReadFile(good, &jpeg));
  // FF DA is the start-of-scan marker; the entropy-coded picture data follows it.
  size_t scan = jpeg.find("\xFF\xDA");  // start of scan: the header ends here
  ASSERT_NE(std::string::npos, scan);
  std::string stray_marker = jpeg;
  // Overwrites two bytes halfway into the scan data with the start-of-image marker FF D8. With
  // scan at 600 and a size of 2000, this lands at 1300.
  stray_marker.replace(scan + (jpeg.size() - scan) / 2, 2, "\xFF\xD8");

  static const struct {
    const char* name;
    bool exists;
  } kNames[] = {{"missing", false},    {"empty", true}, {"text", true},
                {"header only", true}, {"half", true},  {"no end marker", true},
                {"stray marker", true}};
  // Entries match kNames by index. The "missing" entry is never written, so its content goes
  // unused.
  const std::string kContent[] = {"",
                                  "",
                                  "this is no picture\n",
                                  jpeg.substr(0, scan + 20),
                                  jpeg.substr(0, jpeg.size() / 2),
                                  jpeg.substr(0, jpeg.size() - 2),
                                  stray_marker};
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
    SCOPED_TRACE(kNames[i].name);
    std::string path = dir_.Path(std::string("broken ") + kNames[i].name + ".jpg");
    if (kNames[i].exists) {
      ASSERT_TRUE(WriteFile(path, kContent[i]));
    }
    BITMAP bmp = {};
    // A sentinel width: a failed load must leave the record as it was, not half filled.
    bmp.width = -7;
    testing::internal::CaptureStderr();
    EXPECT_NE(0, LoadBitmapFromFile(HDC_SCREEN, &bmp, path.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    // Each broken file must give exactly one line on standard error, and that line must name the
    // file.
    EXPECT_EQ(1u, Lines(err).size()) << err;
    EXPECT_NE(std::string::npos, err.find(path)) << err;
    EXPECT_EQ(-7, bmp.width);
    EXPECT_EQ(nullptr, bmp.bits);
  }
  // The process goes on, and good files still load.
  BITMAP bmp = {};
  ASSERT_EQ(0, LoadBitmapFromFile(HDC_SCREEN, &bmp, good.c_str()));
  EXPECT_EQ(64, bmp.width);
  UnloadBitmap(&bmp);
}

TEST_F(BitmapTest, PixelReadsOutsideTheBitmapGiveZero) {
  Start();
  // Each pixel is 0x100 + y*3 + x, so (2,1) gives 0x100+3+2 = 0x105.
  BITMAP bmp = MakeBitmap(3, 2, [](int x, int y) { return 0x100u + y * 3 + x; });
  uint8_t alpha = 0;
  EXPECT_EQ(0x100u, GetPixelInBitmapEx(&bmp, 0, 0, &alpha));
  EXPECT_EQ(255, alpha);
  EXPECT_EQ(0x105u, GetPixelInBitmapEx(&bmp, 2, 1, nullptr));
  // x=3 is one past the width of 3, and y=-1 lies before the first row; both read as 0.
  EXPECT_EQ(0u, GetPixelInBitmapEx(&bmp, 3, 0, nullptr));
  EXPECT_EQ(0u, GetPixelInBitmapEx(&bmp, 0, -1, nullptr));
  UnloadBitmap(&bmp);
  // Once unloaded, the bitmap reads as 0 instead of touching freed pixels.
  EXPECT_EQ(0u, GetPixelInBitmapEx(&bmp, 0, 0, nullptr));
}

}  // namespace
