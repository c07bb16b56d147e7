// Device contexts and drawing into the frame: clipping, flat fills and stretched, colour-keyed
// bitmap boxes.
#include <cstdio>
#include <cstring>

#include "core.h"

namespace kvgui {
namespace {

constexpr int kMaxDcs = 8;

struct Dc {
  bool in_use;
  bool immediate;  // present after every drawing operation
  RECT bounds;     // the window (screen coordinates); the clip never leaves it
  RECT clip;
  int origin_x, origin_y;
  DWORD key_flags;
  gal_pixel key;
};

// Entry 0 is the screen DC; 1..kMaxDcs are window DCs, the HDC being the index.
Dc dcs[kMaxDcs + 1];
bool exhausted_reported = false;

Dc* Lookup(HDC hdc) {
  if (hdc == HDC_SCREEN) return &dcs[0];
  if (hdc > kMaxDcs || !dcs[hdc].in_use) return nullptr;
  return &dcs[hdc];
}

void Drew(const Dc& dc, const RECT& area) {
  screen.dirty = Union(screen.dirty, area);
  if (dc.immediate) PresentDirty();
}

// The box x, y, w, h of dc (client coordinates) on the screen, clipped; the arithmetic is wide so
// that no argument can overflow it.
RECT ClipBox(const Dc& dc, int64_t left, int64_t top, int64_t width, int64_t height) {
  left += dc.origin_x, top += dc.origin_y;
  auto clamp = [](int64_t v, int low, int high) {
    return static_cast<int>(v < low ? low : v > high ? high : v);
  };
  const RECT& c = dc.clip;
  RECT r = {clamp(left, c.left, c.right), clamp(top, c.top, c.bottom),
            clamp(left + width, c.left, c.right), clamp(top + height, c.top, c.bottom)};
  return IsEmpty(r) ? RECT{0, 0, 0, 0} : r;
}

template <typename P>
void CopyKeyed(P* __restrict dst, const P* __restrict src, int count, P key) {
  // Written as a select rather than a branch so that the compiler can do it in vector registers.
  for (int i = 0; i < count; ++i) {
    P v = src[i];
    dst[i] = v == key ? dst[i] : v;
  }
}

// Unrolled by hand: without a vector gather this stays scalar, and the loop's own counting would
// otherwise cost almost as much as the copying.
template <typename P>
void Stretch(P* __restrict dst, const P* __restrict src, const int32_t* xs, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    dst[i] = src[xs[i]];
    dst[i + 1] = src[xs[i + 1]];
    dst[i + 2] = src[xs[i + 2]];
    dst[i + 3] = src[xs[i + 3]];
    dst[i + 4] = src[xs[i + 4]];
    dst[i + 5] = src[xs[i + 5]];
    dst[i + 6] = src[xs[i + 6]];
    dst[i + 7] = src[xs[i + 7]];
  }
  for (; i < count; ++i) dst[i] = src[xs[i]];
}

// Nearest neighbour: destination column i of the box takes source column i * width / box width,
// so a box of the bitmap's own size is an exact copy. Whole rows at a time. A stretched source row
// is gathered once into a row of box width, which the following destination rows that map to the
// same source row reuse; keyed rows then go through the same copy as unstretched ones.
template <typename P>
void FillBox(const BITMAP& bmp, int64_t box_left, int64_t box_top, int64_t box_w, int64_t box_h,
             const RECT& area) {
  const int count = area.right - area.left;
  const bool keyed = (bmp.type & BMP_TYPE_COLORKEY) != 0;
  const P key = static_cast<P>(bmp.color_key);
  const bool same_width = box_w == bmp.width;
  const int64_t first_x = area.left - box_left;
  int32_t xs[kMaxScreenSide];
  P gathered[kMaxScreenSide];
  if (!same_width) {
    for (int i = 0; i < count; ++i) xs[i] = static_cast<int32_t>((first_x + i) * bmp.width / box_w);
  }
  int64_t gathered_sy = -1;
  for (int y = area.top; y < area.bottom; ++y) {
    int64_t sy = (y - box_top) * bmp.height / box_h;
    const P* row = reinterpret_cast<const P*>(bmp.bits + sy * bmp.pitch);
    P* dst = reinterpret_cast<P*>(screen.frame + static_cast<size_t>(y) * screen.pitch) + area.left;
    const P* src = gathered;
    if (same_width) {
      src = row + first_x;
    } else if (sy != gathered_sy) {
      Stretch(gathered, row, xs, count);
      gathered_sy = sy;
    }
    if (keyed) {
      CopyKeyed(dst, src, count, key);
    } else {
      memcpy(dst, src, count * sizeof(P));
    }
  }
}

template <typename P>
void FillRect(const RECT& area, P pixel) {
  for (int y = area.top; y < area.bottom; ++y) {
    P* dst = reinterpret_cast<P*>(screen.frame + static_cast<size_t>(y) * screen.pitch);
    for (int x = area.left; x < area.right; ++x) dst[x] = pixel;
  }
}

}  // namespace

void PresentDirty() {
  if (IsEmpty(screen.dirty) || screen.display == nullptr) return;
  screen.display->present(screen.frame, screen.pitch, screen.dirty);
  screen.dirty = RECT{0, 0, 0, 0};
}

void ResetDcs() {
  for (Dc& dc : dcs) dc = Dc{};
  RECT whole = ScreenRect();
  dcs[0] = Dc{true, true, whole, whole, 0, 0, 0, 0};
  exhausted_reported = false;
}

HDC OpenWindowDc(const RECT& window, const RECT& clip, bool immediate) {
  for (HDC hdc = 1; hdc <= kMaxDcs; ++hdc) {
    if (dcs[hdc].in_use) continue;
    RECT bounds = Intersect(window, ScreenRect());
    dcs[hdc] = Dc{true, immediate, bounds, Intersect(clip, bounds), window.left, window.top, 0, 0};
    return hdc;
  }
  if (!exhausted_reported) {
    fprintf(stderr, "kvgui: all %d DCs in use (a DC not released?)\n", kMaxDcs);
    exhausted_reported = true;
  }
  return HDC_INVALID;
}

void CloseWindowDc(HDC hdc) {
  if (hdc == HDC_SCREEN || Lookup(hdc) == nullptr) return;
  dcs[hdc].in_use = false;
  PresentDirty();
}

void FillRectWithPixel(HDC hdc, const RECT& rect_screen, gal_pixel pixel) {
  Dc* dc = Lookup(hdc);
  if (dc == nullptr || screen.frame == nullptr) return;
  RECT area = Intersect(rect_screen, dc->clip);
  if (IsEmpty(area)) return;
  if (screen.bytes_per_pixel == 2) {
    FillRect<uint16_t>(area, static_cast<uint16_t>(pixel));
  } else {
    FillRect<uint32_t>(area, pixel);
  }
  Drew(*dc, area);
}

}  // namespace kvgui

using namespace kvgui;

void ReleaseDC(HDC hdc) {
  CloseWindowDc(hdc);
}

void IncludeClipRect(HDC hdc, const RECT* rect) {
  Dc* dc = Lookup(hdc);
  if (dc == nullptr || rect == nullptr) return;
  RECT added = {rect->left + dc->origin_x, rect->top + dc->origin_y, rect->right + dc->origin_x,
                rect->bottom + dc->origin_y};
  dc->clip = Intersect(Union(dc->clip, added), dc->bounds);
}

gal_pixel RGB2Pixel(HDC hdc, uint8_t r, uint8_t g, uint8_t b) {
  return PixelFromRgb(screen.format, r, g, b);
}

void RGB2Pixels(HDC hdc, const RGB* rgbs, gal_pixel* pixels, int count) {
  if (rgbs == nullptr || pixels == nullptr) return;
  for (int i = 0; i < count; ++i)
    pixels[i] = PixelFromRgb(screen.format, rgbs[i].r, rgbs[i].g, rgbs[i].b);
}

BOOL SetMemDCColorKey(HDC hdc, DWORD flags, gal_pixel color_key) {
  Dc* dc = Lookup(hdc);
  if (dc == nullptr) return FALSE;
  dc->key_flags = flags;
  dc->key = color_key;
  return TRUE;
}

BOOL FillBoxWithBitmap(HDC hdc, int x, int y, int w, int h, const BITMAP* bitmap) {
  Dc* dc = Lookup(hdc);
  if (dc == nullptr || screen.frame == nullptr || bitmap == nullptr || bitmap->bits == nullptr ||
      w <= 0 || h <= 0 || bitmap->width <= 0 || bitmap->height <= 0 ||
      bitmap->bytes_per_pixel != screen.bytes_per_pixel ||
      bitmap->pitch < static_cast<int64_t>(bitmap->width) * bitmap->bytes_per_pixel ||
      bitmap->pitch % bitmap->bytes_per_pixel != 0) {
    return FALSE;
  }
  RECT area = ClipBox(*dc, x, y, w, h);
  if (IsEmpty(area)) return TRUE;
  int64_t left = static_cast<int64_t>(x) + dc->origin_x;
  int64_t top = static_cast<int64_t>(y) + dc->origin_y;
  if (screen.bytes_per_pixel == 2) {
    FillBox<uint16_t>(*bitmap, left, top, w, h, area);
  } else {
    FillBox<uint32_t>(*bitmap, left, top, w, h, area);
  }
  Drew(*dc, area);
  return TRUE;
}
