// The framebuffer engine without a device: reading the driver's screen info, choosing between
// page flipping and copying, and presenting frames into a mapping held in memory.
#include <linux/fb.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine.h"
#include "fbdev_format.h"

namespace kvgui {
namespace {

// The device's panel as a typical driver describes it: 480x272 RGB565, one page, no padding.
void PanelInfo(fb_var_screeninfo* var, fb_fix_screeninfo* fix) {
  // Zeroing the structures leaves every field not set below, such as the offsets, transp, vmode
  // and ywrapstep, at 0.
  memset(var, 0, sizeof *var);
  memset(fix, 0, sizeof *fix);
  var->xres = var->xres_virtual = 480;
  var->yres = var->yres_virtual = 272;
  var->bits_per_pixel = 16;
  // Each colour field is {offset, length, msb_right}, so red takes 5 bits starting at bit 11.
  var->red = {11, 5, 0};
  var->green = {5, 6, 0};
  var->blue = {0, 5, 0};
  fix->type = FB_TYPE_PACKED_PIXELS;
  fix->visual = FB_VISUAL_TRUECOLOR;
  // The pitch is 480 pixels × 2 bytes = 960 bytes, and the memory is exactly one page of 272 such
  // rows.
  fix->line_length = 960;
  fix->smem_len = 960 * 272;
  fix->ypanstep = 1;
}

TEST(FbdevFormat, BitFieldsGiveTheFormatOrOneClearReason) {
  struct Case {
    const char* what;
    uint32_t bpp;
    fb_bitfield red, green, blue;
    uint32_t visual;
    bool ok;
    PixelFormat format;
    const char* reason;  // a part of the error text
  };
  // Accepted are 565 and 8888 in either colour order, the direct-colour visual, and empty fields,
  // which default by depth. Refused are other depths, other field widths, reversed bits and
  // palettes, each with a message naming the reason.
  const Case cases[] = {
      {"RGB565",
       16,
       {11, 5, 0},
       {5, 6, 0},
       {0, 5, 0},
       FB_VISUAL_TRUECOLOR,
       true,
       PixelFormat::kRGB565,
       ""},
      {"BGR565",
       16,
       {0, 5, 0},
       {5, 6, 0},
       {11, 5, 0},
       FB_VISUAL_TRUECOLOR,
       true,
       PixelFormat::kBGR565,
       ""},
      {"XRGB8888",
       32,
       {16, 8, 0},
       {8, 8, 0},
       {0, 8, 0},
       FB_VISUAL_TRUECOLOR,
       true,
       PixelFormat::kXRGB8888,
       ""},
      {"XBGR8888",
       32,
       {0, 8, 0},
       {8, 8, 0},
       {16, 8, 0},
       FB_VISUAL_DIRECTCOLOR,
       true,
       PixelFormat::kXBGR8888,
       ""},
      {"16 bpp, no fields", 16, {}, {}, {}, FB_VISUAL_TRUECOLOR, true, PixelFormat::kRGB565, ""},
      {"32 bpp, no fields", 32, {}, {}, {}, FB_VISUAL_TRUECOLOR, true, PixelFormat::kXRGB8888, ""},
      {"24 bpp",
       24,
       {16, 8, 0},
       {8, 8, 0},
       {0, 8, 0},
       FB_VISUAL_TRUECOLOR,
       false,
       {},
       "unsupported pixel layout: 24 bpp, red 16/8, green 8/8, blue 0/8"},
      {"RGB555",
       16,
       {10, 5, 0},
       {5, 5, 0},
       {0, 5, 0},
       FB_VISUAL_TRUECOLOR,
       false,
       {},
       "16 bpp, red 10/5, green 5/5, blue 0/5"},
      {"30-bit colour",
       32,
       {20, 10, 0},
       {10, 10, 0},
       {0, 10, 0},
       FB_VISUAL_TRUECOLOR,
       false,
       {},
       "32 bpp, red 20/10"},
      {"bits reversed",
       16,
       {11, 5, 1},
       {5, 6, 1},
       {0, 5, 1},
       FB_VISUAL_TRUECOLOR,
       false,
       {},
       "msb right"},
      {"8 bpp, no fields",
       8,
       {},
       {},
       {},
       FB_VISUAL_TRUECOLOR,
       false,
       {},
       "unsupported pixel layout: 8 bpp"},
      {"palette",
       8,
       {0, 8, 0},
       {0, 8, 0},
       {0, 8, 0},
       FB_VISUAL_PSEUDOCOLOR,
       false,
       {},
       "only packed true colour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    PanelInfo(&var, &fix);
    var.bits_per_pixel = c.bpp;
    var.red = c.red;
    var.green = c.green;
    var.blue = c.blue;
    fix.visual = c.visual;
    // The output starts as kBGR565, which differs from what most accepted cases expect, so a call
    // that never wrote it would fail those cases.
    PixelFormat format = PixelFormat::kBGR565;
    char error[200] = "";
    ASSERT_EQ(fbdev::PixelFormatFromInfo(var, fix, &format, error, sizeof error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(format, c.format);
    } else {
      EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << error;
    }
  }
}

TEST(FbdevFormat, FlipsOnlyWhenTwoPagesFitAndTheDriverCanPan) {
  struct Case {
    const char* what;
    uint32_t yres_virtual, ypanstep, ywrapstep, vmode, smem_len;
    bool flip;
  };
  const uint32_t page = 960 * 272;
  // Flipping needs a virtual height of at least two pages, memory for both, and a pan step that
  // divides 272 (5 does not), or, under YWRAP, a wrap step.
  const Case cases[] = {
      {"two pages", 544, 1, 0, 0, 2 * page, true},
      {"three pages", 816, 1, 0, 0, 3 * page, true},
      {"one page", 272, 1, 0, 0, 2 * page, false},
      {"a page and a half", 408, 1, 0, 0, 2 * page, false},
      {"no pan step: the driver cannot pan", 544, 0, 0, 0, 2 * page, false},
      {"pan step does not divide the height", 544, 5, 0, 0, 2 * page, false},
      {"virtual height beyond the memory", 544, 1, 0, 0, 2 * page - 1, false},
      {"wrapping with a wrap step", 544, 0, 1, FB_VMODE_YWRAP, 2 * page, true},
      {"wrapping without one", 544, 1, 0, FB_VMODE_YWRAP, 2 * page, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fb_var_screeninfo var;
    fb_fix_screeninfo fix;
    PanelInfo(&var, &fix);
    var.yres_virtual = c.yres_virtual;
    var.vmode = c.vmode;
    fix.ypanstep = c.ypanstep;
    fix.ywrapstep = c.ywrapstep;
    fix.smem_len = c.smem_len;
    EXPECT_EQ(fbdev::CanPageFlip(var, fix), c.flip);
    fbdev::ScreenPlan plan;
    char error[200] = "";
    ASSERT_TRUE(fbdev::PlanScreen(var, fix, &plan, error, sizeof error)) << error;
    EXPECT_EQ(plan.flip, c.flip);
    // Only the pages in use are mapped, so three pages still map two.
    EXPECT_EQ(plan.map_size, (c.flip ? 2 : 1) * page);
  }
}

TEST(FbdevFormat, PlanFollowsPitchAndOffsetsAndRefusesWhatDoesNotFit) {
  fb_var_screeninfo var;
  fb_fix_screeninfo fix;
  char error[200] = "";
  fbdev::ScreenPlan plan;

  // A pitch wider than the visible row, and a console scrolled a few rows down.
  PanelInfo(&var, &fix);
  // The virtual width is 512, so a row is 1024 bytes. With an x offset of 8 pixels, x_bytes = 8 ×
  // 2 = 16, first_row is the y offset 20, and the map reaches row 20 + 272 = 292.
  var.xres_virtual = 512;
  var.yres_virtual = 300;
  var.xoffset = 8;
  var.yoffset = 20;
  fix.line_length = 1024;
  fix.smem_len = 1024 * 300;
  ASSERT_TRUE(fbdev::PlanScreen(var, fix, &plan, error, sizeof error)) << error;
  EXPECT_FALSE(plan.flip);
  EXPECT_EQ(plan.pitch, 1024);
  EXPECT_EQ(plan.x_bytes, 16);
  EXPECT_EQ(plan.first_row, 20);
  EXPECT_EQ(plan.map_size, 1024u * 292);

  // No line length from the driver: the virtual width's.
  PanelInfo(&var, &fix);
  // With no line length, the pitch comes from the virtual width: 512 × 2 = 1024.
  fix.line_length = 0;
  var.xres_virtual = 512;
  fix.smem_len = 1024 * 272;
  ASSERT_TRUE(fbdev::PlanScreen(var, fix, &plan, error, sizeof error)) << error;
  EXPECT_EQ(plan.pitch, 1024);

  // 32 bpp with an alpha field: every pixel must be written opaque.
  PanelInfo(&var, &fix);
  var.bits_per_pixel = 32;
  var.red = {16, 8, 0};
  var.green = {8, 8, 0};
  var.blue = {0, 8, 0};
  // The transp field at bit 24, 8 bits wide, gives the alpha mask 0xFF << 24 = 0xFF000000.
  var.transp = {24, 8, 0};
  fix.line_length = 1920;
  fix.smem_len = 1920 * 272;
  ASSERT_TRUE(fbdev::PlanScreen(var, fix, &plan, error, sizeof error)) << error;
  EXPECT_EQ(plan.alpha_mask, 0xFF000000u);

  struct Bad {
    const char* what;
    uint32_t line_length, smem_len, xres, yoffset;
    const char* reason;
  };
  // A row needs 480 × 2 = 960 bytes, so 900 is too short. A y offset of 10 needs 10 + 272 = 282
  // rows of memory, and an xres of 0 leaves no geometry.
  const Bad bad[] = {
      {"pitch shorter than a row", 900, 960 * 272, 480, 0, "line length 900 too short"},
      {"memory shorter than a page", 960, 960 * 271, 480, 0, "too small for 272 rows"},
      {"visible rows past the memory", 960, 960 * 272, 480, 10, "too small for 282 rows"},
      {"no width", 960, 960 * 272, 0, 0, "unusable screen geometry"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    PanelInfo(&var, &fix);
    fix.line_length = b.line_length;
    fix.smem_len = b.smem_len;
    var.xres = b.xres;
    var.yoffset = b.yoffset;
    ASSERT_FALSE(fbdev::PlanScreen(var, fix, &plan, error, sizeof error));
    EXPECT_NE(std::string(error).find(b.reason), std::string::npos) << error;
  }
}

// A 16-bit frame of the panel's size with a pattern that differs per frame and position.
std::vector<uint8_t> Frame(int width, int height, uint16_t seed) {
  std::vector<uint8_t> f(static_cast<size_t>(width) * height * 2);
  for (size_t i = 0; i < f.size(); i += 2) {
    // The pixel value is seed × 7919 + i × 31, cut to 16 bits and stored low byte first, where i
    // counts bytes, not pixels.
    const uint16_t v = static_cast<uint16_t>(seed * 7919 + i * 31);
    f[i] = static_cast<uint8_t>(v);
    f[i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return f;
}

// True when the page whose first row is first_row shows frame exactly.
bool PageShows(const fbdev::Screen& s, int first_row, const std::vector<uint8_t>& frame) {
  // A frame row is packed at width × bytes per pixel, while a screen row starts at (first_row + y)
  // × pitch + x_bytes.
  const int row = s.plan.width * s.plan.bytes_per_pixel;
  for (int y = 0; y < s.plan.height; ++y) {
    const uint8_t* page =
        s.base + static_cast<size_t>(first_row + y) * s.plan.pitch + s.plan.x_bytes;
    if (memcmp(page, frame.data() + static_cast<size_t>(y) * row, row) != 0) return false;
  }
  return true;
}

TEST(FbdevPresent, CopyingWritesOnlyTheChangedRectangleInsideTheVisibleArea) {
  fb_var_screeninfo var;
  fb_fix_screeninfo fix;
  PanelInfo(&var, &fix);
  var.xres_virtual = 512;
  var.xoffset = 4;
  var.yoffset = 2;
  var.yres_virtual = 274;
  fix.line_length = 1040;  // padding past the virtual width too
  fix.smem_len = 1040 * 274;
  fbdev::ScreenPlan plan;
  char error[200];
  ASSERT_TRUE(fbdev::PlanScreen(var, fix, &plan, error, sizeof error)) << error;
  // The 0xAA fill marks every byte the present must leave alone.
  std::vector<uint8_t> mem(plan.map_size, 0xAA);
  fbdev::Screen screen;
  // The plan has one page, so any pan fails the test.
  fbdev::InitScreen(&screen, plan, mem.data(), 2, [](int) {
    ADD_FAILURE() << "a single page is never panned";
    return false;
  });

  const std::vector<uint8_t> frame = Frame(480, 272, 1);
  fbdev::PresentToScreen(&screen, frame.data(), 960, RECT{10, 20, 30, 25});
  for (int y = 0; y < 274; ++y) {
    for (int x = 0; x < 1040; ++x) {
      const size_t at = static_cast<size_t>(y) * 1040 + x;
      // The visible area starts at byte 8 (x offset 4 × 2) of row 2. For example, byte 28 of row
      // 22 is pixel (10, 20), the rectangle's top-left corner, and must hold frame byte 20 × 960 +
      // 20. Right and bottom are exclusive.
      const int px = (x - 8) / 2, py = y - 2;
      const bool inside = x >= 8 && px >= 10 && px < 30 && py >= 20 && py < 25;
      const uint8_t want = inside ? frame[static_cast<size_t>(py) * 960 + (x - 8)] : 0xAA;
      ASSERT_EQ(mem[at], want) << "row " << y << " byte " << x;
    }
  }

  // A rectangle reaching past the screen is cut to it; the padding stays untouched.
  fbdev::PresentToScreen(&screen, frame.data(), 960, RECT{-50, -50, 5000, 5000});
  // Clipped to 480 × 272, the oversized rectangle rewrites the whole visible area and nothing
  // else.
  EXPECT_TRUE(PageShows(screen, 2, frame));
  for (int y = 0; y < 274; ++y) {
    const size_t row = static_cast<size_t>(y) * 1040;
    // Bytes 0 and 7 lie left of the x offset, 968 is the first byte past the 960 visible ones, and
    // 1039 is the last byte of padding.
    for (int x : {0, 7, 968, 1039}) ASSERT_EQ(mem[row + x], 0xAA) << "row " << y << " byte " << x;
  }
  EXPECT_EQ(mem[1 * 1040 + 8], 0xAA);  // the row above the visible area
}

// The layout puts alpha at bit 24, so 0x00123456 must come out as 0xFF123456: the alpha bits are
// forced on and the colour bits are left as they are.
TEST(FbdevPresent, ThirtyTwoBitPixelsWithAnAlphaFieldAreWrittenOpaque) {
  fb_var_screeninfo var;
  fb_fix_screeninfo fix;
  PanelInfo(&var, &fix);
  var.bits_per_pixel = 32;
  var.red = {0, 8, 0};
  var.green = {8, 8, 0};
  var.blue = {16, 8, 0};
  var.transp = {24, 8, 0};
  fix.line_length = 1920;
  fix.smem_len = 1920 * 272;
  fbdev::ScreenPlan plan;
  char error[200];
  ASSERT_TRUE(fbdev::PlanScreen(var, fix, &plan, error, sizeof error)) << error;
  std::vector<uint8_t> mem(plan.map_size, 0);
  fbdev::Screen screen;
  fbdev::InitScreen(&screen, plan, mem.data(), 0, [](int) { return false; });
  std::vector<uint32_t> frame(480 * 272, 0x00123456);
  fbdev::PresentToScreen(&screen, reinterpret_cast<const uint8_t*>(frame.data()), 1920,
                         RECT{0, 0, 480, 272});
  uint32_t first, last;
  memcpy(&first, mem.data(), 4);
  // The last four bytes of the mapping are the bottom-right pixel.
  memcpy(&last, mem.data() + mem.size() - 4, 4);
  EXPECT_EQ(first, 0xFF123456u);
  EXPECT_EQ(last, 0xFF123456u);
}

// The fake driver's pan: checks that nothing was drawn into the page on screen, then shows
// the other one.
struct FlipWatch {
  fbdev::Screen* screen;
  // Null skips the check of the shown page.
  const std::vector<uint8_t>* on_screen;  // what the shown page must still hold
  const std::vector<uint8_t>* next;       // the frame being presented
  std::vector<int> pans;
  bool refuse = false;
};
// FakePan is a plain function, so it reaches its state through this global, which each flipping
// test sets after InitScreen and clears at the end.
FlipWatch* watch;

// The page on screen starts at row shown × height. A pan must target the other page, and only once
// that page fully holds the new frame.
bool FakePan(int first_row) {
  const fbdev::Screen& s = *watch->screen;
  if (watch->on_screen != nullptr) {
    EXPECT_TRUE(PageShows(s, s.shown * s.plan.height, *watch->on_screen))
        << "the page on screen was drawn into";
  }
  EXPECT_NE(first_row, s.shown * s.plan.height);
  EXPECT_TRUE(PageShows(s, first_row, *watch->next)) << "panned to an incomplete page";
  watch->pans.push_back(first_row);
  // Returning false stands for a driver that refuses the pan.
  return !watch->refuse;
}

TEST(FbdevPresent, FlippingKeepsBothPagesRightThroughRandomChanges) {
  fb_var_screeninfo var;
  fb_fix_screeninfo fix;
  PanelInfo(&var, &fix);
  var.yres_virtual = 544;
  fix.smem_len = 960 * 544;
  fbdev::ScreenPlan plan;
  char error[200];
  ASSERT_TRUE(fbdev::PlanScreen(var, fix, &plan, error, sizeof error)) << error;
  ASSERT_TRUE(plan.flip);
  std::vector<uint8_t> mem(plan.map_size, 0x55);
  fbdev::Screen screen;
  fbdev::InitScreen(&screen, plan, mem.data(), 0, FakePan);
  FlipWatch w{&screen, nullptr, nullptr, {}};
  watch = &w;

  // Each frame differs from the last only inside a random rectangle, as the core promises.
  std::mt19937 rng(7);
  // shown tracks what the displayed page must hold. It stays unchecked (on_screen is null) for the
  // first present, because both pages start as 0x55 fill.
  std::vector<uint8_t> shown = Frame(480, 272, 0);
  std::vector<uint8_t> frame = shown;
  w.next = &frame;
  fbdev::PresentToScreen(&screen, frame.data(), 960, RECT{0, 0, 480, 272});
  // The first present draws page 1 and pans to its first row, 272.
  ASSERT_EQ(w.pans, std::vector<int>{272});
  for (int n = 1; n <= 60; ++n) {
    // l is in [0, 479] and right is in [l + 1, 480], so the rectangle is never empty; the same
    // holds for the rows.
    const int l = rng() % 480, t = rng() % 272;
    const RECT r = {l, t, l + 1 + static_cast<int>(rng() % (480 - l)),
                    t + 1 + static_cast<int>(rng() % (272 - t))};
    const std::vector<uint8_t> fresh = Frame(480, 272, static_cast<uint16_t>(n));
    for (int y = r.top; y < r.bottom; ++y) {
      // Row y of the rectangle starts at byte y × 960 + left × 2.
      memcpy(&frame[y * 960 + r.left * 2], &fresh[y * 960 + r.left * 2], (r.right - r.left) * 2);
    }
    w.on_screen = &shown;
    fbdev::PresentToScreen(&screen, frame.data(), 960, r);
    ASSERT_EQ(w.pans.size(), static_cast<size_t>(n + 1)) << "frame " << n;
    // Only r is passed, but the page drawn into last held the frame before the shown one, so it
    // must come out fully equal to the new frame.
    ASSERT_TRUE(PageShows(screen, w.pans.back(), frame)) << "frame " << n;
    shown = frame;
  }

  // Nothing changed: no copy, no pan.
  fbdev::PresentToScreen(&screen, frame.data(), 960, RECT{5, 5, 5, 9});
  // The rectangle {5, 5, 5, 9} has zero width.
  EXPECT_EQ(w.pans.size(), 61u);
  watch = nullptr;
}

TEST(FbdevPresent, ARefusedPanFallsBackToCopyingIntoTheShownPage) {
  fb_var_screeninfo var;
  fb_fix_screeninfo fix;
  PanelInfo(&var, &fix);
  var.yres_virtual = 544;
  fix.smem_len = 960 * 544;
  fbdev::ScreenPlan plan;
  char error[200];
  ASSERT_TRUE(fbdev::PlanScreen(var, fix, &plan, error, sizeof error)) << error;
  std::vector<uint8_t> mem(plan.map_size, 0x55);
  fbdev::Screen screen;
  fbdev::InitScreen(&screen, plan, mem.data(), 0, FakePan);
  FlipWatch w{&screen, nullptr, nullptr, {}};
  watch = &w;

  std::vector<uint8_t> frame = Frame(480, 272, 1);
  w.next = &frame;
  fbdev::PresentToScreen(&screen, frame.data(), 960, RECT{0, 0, 480, 272});
  ASSERT_EQ(w.pans.size(), 1u);

  // The refused pan leaves page 1, at row 272, on screen. The engine must turn flipping off and
  // also copy the frame into that page.
  w.refuse = true;
  frame = Frame(480, 272, 2);
  // The old frame is no longer tracked, so FakePan skips its check of the shown page.
  w.on_screen = nullptr;
  fbdev::PresentToScreen(&screen, frame.data(), 960, RECT{0, 0, 480, 272});
  ASSERT_EQ(w.pans.size(), 2u);
  EXPECT_FALSE(screen.plan.flip);
  EXPECT_TRUE(PageShows(screen, 272, frame)) << "the page still on screen must show the frame";

  // From now on the shown page is written directly, without pans.
  const std::vector<uint8_t> fresh = Frame(480, 272, 3);
  memcpy(&frame[100 * 960], &fresh[100 * 960], 960);
  fbdev::PresentToScreen(&screen, frame.data(), 960, RECT{0, 100, 480, 101});
  EXPECT_EQ(w.pans.size(), 2u);
  EXPECT_TRUE(PageShows(screen, 272, frame));
  watch = nullptr;
}

TEST(FbdevStart, FailsWithTheReasonAndLeavesNothingToStop) {
  struct Case {
    const char* device;
    const char* reason;
  };
  const Case cases[] = {
      {"/nonexistent/fb9", "cannot open /nonexistent/fb9: No such file or directory"},
      {"/dev/null", "/dev/null is not a framebuffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    int width = 0, height = 0;
    PixelFormat format;
    char error[200] = "";
    // After a failed start, stop() must still be safe to call.
    ASSERT_FALSE(kFbdevDisplay.start(c.device, &width, &height, &format, error, sizeof error));
    EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << error;
    kFbdevDisplay.stop();
  }
}

}  // namespace
}  // namespace kvgui
