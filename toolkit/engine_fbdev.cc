// Linux framebuffer display: the device's LCD through /dev/fb*, page-flipped where the driver
// can pan, with the console kept from drawing over us while we own the screen.
#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "engine.h"
#include "fbdev_format.h"
#include "rect.h"
#include "scoped_fd.h"

namespace kvgui {
namespace fbdev {
namespace {

struct Layout {
  uint32_t bpp;
  uint32_t red_offset, red_length, green_offset, green_length, blue_offset, blue_length;
  PixelFormat format;
};

constexpr Layout kLayouts[] = {
    {16, 11, 5, 5, 6, 0, 5, PixelFormat::kRGB565},
    {16, 0, 5, 5, 6, 11, 5, PixelFormat::kBGR565},
    {32, 16, 8, 8, 8, 0, 8, PixelFormat::kXRGB8888},
    {32, 0, 8, 8, 8, 16, 8, PixelFormat::kXBGR8888},
};

bool Matches(const Layout& l, const fb_var_screeninfo& v) {
  return v.bits_per_pixel == l.bpp && v.red.offset == l.red_offset &&
         v.red.length == l.red_length && v.green.offset == l.green_offset &&
         v.green.length == l.green_length && v.blue.offset == l.blue_offset &&
         v.blue.length == l.blue_length;
}

// Copies the rectangle of frame into the rows starting at first_row of the mapping.
void CopyRect(const Screen& s, int first_row, const uint8_t* frame, int pitch, const RECT& r) {
  const ScreenPlan& p = s.plan;
  const size_t bytes = static_cast<size_t>(r.right - r.left) * p.bytes_per_pixel;
  for (int y = r.top; y < r.bottom; ++y) {
    const uint8_t* src =
        frame + static_cast<size_t>(y) * pitch + static_cast<size_t>(r.left) * p.bytes_per_pixel;
    uint8_t* dst = s.base + static_cast<size_t>(first_row + y) * p.pitch + p.x_bytes +
                   static_cast<size_t>(r.left) * p.bytes_per_pixel;
    if (p.alpha_mask == 0) {
      memcpy(dst, src, bytes);
      continue;
    }
    for (size_t i = 0; i < bytes; i += 4) {
      uint32_t v;
      memcpy(&v, src + i, 4);
      v |= p.alpha_mask;
      memcpy(dst + i, &v, 4);
    }
  }
}

}  // namespace

bool PixelFormatFromInfo(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix,
                         PixelFormat* format, char* error, size_t error_size) {
  if (fix.type != FB_TYPE_PACKED_PIXELS || var.grayscale != 0 ||
      (fix.visual != FB_VISUAL_TRUECOLOR && fix.visual != FB_VISUAL_DIRECTCOLOR) ||
      var.nonstd != 0) {
    snprintf(error, error_size,
             "unsupported pixel layout: %u bpp, type %u, visual %u, grayscale %u, nonstd %u "
             "(only packed true colour)",
             var.bits_per_pixel, fix.type, fix.visual, var.grayscale, var.nonstd);
    return false;
  }
  if (var.red.msb_right == 0 && var.green.msb_right == 0 && var.blue.msb_right == 0) {
    for (const Layout& l : kLayouts) {
      if (Matches(l, var)) {
        *format = l.format;
        return true;
      }
    }
  }
  // Some drivers fill in no bit fields at all; take the common layout for the depth.
  if (var.red.length == 0 && var.green.length == 0 && var.blue.length == 0) {
    if (var.bits_per_pixel == 16) {
      *format = PixelFormat::kRGB565;
      return true;
    }
    if (var.bits_per_pixel == 32) {
      *format = PixelFormat::kXRGB8888;
      return true;
    }
  }
  snprintf(error, error_size,
           "unsupported pixel layout: %u bpp, red %u/%u, green %u/%u, blue %u/%u%s "
           "(RGB565, BGR565, XRGB8888 or XBGR8888 only)",
           var.bits_per_pixel, var.red.offset, var.red.length, var.green.offset, var.green.length,
           var.blue.offset, var.blue.length,
           var.red.msb_right || var.green.msb_right || var.blue.msb_right ? ", msb right" : "");
  return false;
}

namespace {

// The driver's line length, or the virtual width's when it reports none.
uint64_t LineLength(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix) {
  if (fix.line_length != 0) return fix.line_length;
  return static_cast<uint64_t>(var.xres_virtual) * var.bits_per_pixel / 8;
}

}  // namespace

bool CanPageFlip(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix) {
  if (var.yres == 0 || var.yres_virtual < 2ull * var.yres) return false;
  // The kernel refuses a pan that is not a multiple of the step, and any pan when it is 0.
  const uint32_t step = (var.vmode & FB_VMODE_YWRAP) ? fix.ywrapstep : fix.ypanstep;
  if (step == 0 || var.yres % step != 0) return false;
  return 2ull * var.yres * LineLength(var, fix) <= fix.smem_len;
}

bool PlanScreen(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix, ScreenPlan* plan,
                char* error, size_t error_size) {
  PixelFormat format;
  if (!PixelFormatFromInfo(var, fix, &format, error, error_size)) return false;
  // Far beyond any panel; keeps the size arithmetic below well inside int.
  constexpr uint32_t kMaxSide = 8192;
  if (var.xres == 0 || var.yres == 0 || var.xres > kMaxSide || var.yres > kMaxSide ||
      var.xoffset > kMaxSide || var.yoffset > kMaxSide) {
    snprintf(error, error_size, "unusable screen geometry: %ux%u at offset %u,%u", var.xres,
             var.yres, var.xoffset, var.yoffset);
    return false;
  }
  const int bpp = BytesPerPixel(format);
  const uint64_t line = LineLength(var, fix);
  if (line < (static_cast<uint64_t>(var.xoffset) + var.xres) * bpp || line > kMaxSide * 4ull) {
    snprintf(error, error_size, "line length %llu too short for %u pixels at x offset %u",
             static_cast<unsigned long long>(line), var.xres, var.xoffset);
    return false;
  }
  const bool flip = CanPageFlip(var, fix);
  const uint64_t rows = flip ? 2ull * var.yres : static_cast<uint64_t>(var.yoffset) + var.yres;
  if (rows * line > fix.smem_len) {
    snprintf(error, error_size, "framebuffer memory %u bytes too small for %llu rows of %llu",
             fix.smem_len, static_cast<unsigned long long>(rows),
             static_cast<unsigned long long>(line));
    return false;
  }
  uint32_t alpha = 0;
  if (bpp == 4 && var.transp.length > 0 && var.transp.length <= 8 &&
      var.transp.offset + var.transp.length <= 32) {
    alpha = static_cast<uint32_t>(((1ull << var.transp.length) - 1) << var.transp.offset);
  }
  *plan = ScreenPlan{
      .format = format,
      .width = static_cast<int>(var.xres),
      .height = static_cast<int>(var.yres),
      .bytes_per_pixel = bpp,
      .pitch = static_cast<int>(line),
      .x_bytes = static_cast<int>(var.xoffset * bpp),
      .first_row = flip ? 0 : static_cast<int>(var.yoffset),
      .flip = flip,
      .alpha_mask = alpha,
      .map_size = static_cast<size_t>(rows * line),
  };
  return true;
}

void InitScreen(Screen* screen, const ScreenPlan& plan, uint8_t* base, int y_offset,
                bool (*pan)(int first_row)) {
  screen->plan = plan;
  screen->base = base;
  screen->shown = y_offset >= plan.height ? 1 : 0;
  screen->stale[0] = screen->stale[1] = RECT{0, 0, plan.width, plan.height};
  screen->pan = pan;
}

void PresentToScreen(Screen* s, const uint8_t* frame, int pitch, const RECT& changed) {
  const RECT r = Intersect(changed, RECT{0, 0, s->plan.width, s->plan.height});
  // Nothing new: the page on screen is already right.
  if (IsEmpty(r)) return;
  if (!s->plan.flip) {
    CopyRect(*s, s->plan.first_row, frame, pitch, r);
    return;
  }
  s->stale[0] = Union(s->stale[0], r);
  s->stale[1] = Union(s->stale[1], r);
  const int back = 1 - s->shown;
  CopyRect(*s, back * s->plan.height, frame, pitch, s->stale[back]);
  if (s->pan(back * s->plan.height)) {
    s->stale[back] = {0, 0, 0, 0};
    s->shown = back;
    return;
  }
  // The driver would not pan after all: the shown page becomes the only one.
  s->plan.flip = false;
  s->plan.first_row = s->shown * s->plan.height;
  CopyRect(*s, s->plan.first_row, frame, pitch, s->stale[s->shown]);
}

}  // namespace fbdev

namespace {

// The running display; fd < 0 when stopped.
struct FbState {
  int fd = -1;
  fb_var_screeninfo var;  // the mode as we found it; also the template for pans
  fbdev::Screen screen;
  bool vsync_works = true;  // cleared once the driver turns FBIO_WAITFORVSYNC down
  bool may_pan = false;     // the mode allowed flipping, so the console's offset may be gone
  int tty = -1;             // the console we put into graphics mode, or -1
  int tty_mode = KD_TEXT;   // its mode before that
};
FbState fb;

bool Pan(int first_row) {
  fb_var_screeninfo v = fb.var;
  v.yoffset = static_cast<uint32_t>(first_row);
  int rc;
  do {
    rc = ioctl(fb.fd, FBIOPAN_DISPLAY, &v);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    fprintf(stderr,
            "kvgui fbdev: page flip refused (%s); copying into the shown page from now on\n",
            strerror(errno));
    return false;
  }
  // The pan takes effect at the next vertical blank; until then the old page is still being
  // scanned out and must not be drawn into.
  if (fb.vsync_works) {
    uint32_t crtc = 0;
    do {
      rc = ioctl(fb.fd, FBIO_WAITFORVSYNC, &crtc);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fb.vsync_works = false;
  }
  return true;
}

// Keeps the console from drawing its text and cursor over our frames; not every system has a
// console we may switch, and the screen works without it.
void EnterGraphicsMode() {
  for (const char* path : {"/dev/tty0", "/dev/tty"}) {
    ScopedFd tty(open(path, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (tty.fd < 0) continue;
    int mode = 0;
    if (ioctl(tty.fd, KDGETMODE, &mode) != 0) continue;
    if (ioctl(tty.fd, KDSETMODE, KD_GRAPHICS) != 0) continue;
    fb.tty_mode = mode;
    fb.tty = tty.Release();
    return;
  }
}

void LeaveGraphicsMode() {
  if (fb.tty < 0) return;
  ioctl(fb.tty, KDSETMODE, fb.tty_mode);
  close(fb.tty);
  fb.tty = -1;
}

bool Start(const char* arg, int* width, int* height, PixelFormat* format, char* error,
           size_t error_size) {
  if (fb.fd >= 0) {
    snprintf(error, error_size, "already started");
    return false;
  }
  const char* path = arg != nullptr && *arg != 0 ? arg : "/dev/fb0";
  ScopedFd fd(open(path, O_RDWR | O_CLOEXEC));
  if (fd.fd < 0) {
    snprintf(error, error_size, "cannot open %s: %s", path, strerror(errno));
    return false;
  }
  fb_fix_screeninfo fix;
  fb_var_screeninfo var;
  memset(&fix, 0, sizeof fix);
  memset(&var, 0, sizeof var);
  if (ioctl(fd.fd, FBIOGET_FSCREENINFO, &fix) != 0 ||
      ioctl(fd.fd, FBIOGET_VSCREENINFO, &var) != 0) {
    snprintf(error, error_size, "%s is not a framebuffer: %s", path, strerror(errno));
    return false;
  }
  fbdev::ScreenPlan plan;
  char reason[200];
  if (!fbdev::PlanScreen(var, fix, &plan, reason, sizeof reason)) {
    snprintf(error, error_size, "%s: %s", path, reason);
    return false;
  }
  void* base = mmap(nullptr, plan.map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.fd, 0);
  if (base == MAP_FAILED) {
    snprintf(error, error_size, "cannot map %zu bytes of %s: %s", plan.map_size, path,
             strerror(errno));
    return false;
  }
  fb.fd = fd.Release();
  fb.var = var;
  fb.vsync_works = true;
  fb.may_pan = plan.flip;
  fbdev::InitScreen(&fb.screen, plan, static_cast<uint8_t*>(base), static_cast<int>(var.yoffset),
                    Pan);
  EnterGraphicsMode();
  *width = plan.width;
  *height = plan.height;
  *format = plan.format;
  return true;
}

void Present(const uint8_t* frame, int pitch, const RECT& changed) {
  if (fb.fd < 0) return;
  fbdev::PresentToScreen(&fb.screen, frame, pitch, changed);
}

void Stop() {
  if (fb.fd < 0) return;
  LeaveGraphicsMode();
  // Give the console back the page it was showing.
  if (fb.may_pan) ioctl(fb.fd, FBIOPAN_DISPLAY, &fb.var);
  munmap(fb.screen.base, fb.screen.plan.map_size);
  close(fb.fd);
  fb.fd = -1;
}

}  // namespace

const DisplayEngine kFbdevDisplay = {"fbdev", Start, Present, Stop};

}  // namespace kvgui
