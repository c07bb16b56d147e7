// Rectangles (right and bottom exclusive), for the core and the engines alike.
#pragma once

#include "kvgui.h"

namespace kvgui {

inline bool IsEmpty(const RECT& r) {
  return r.left >= r.right || r.top >= r.bottom;
}
// The common part; {0, 0, 0, 0} when there is none.
inline RECT Intersect(const RECT& a, const RECT& b) {
  RECT r = {a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
            a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
  if (IsEmpty(r)) r = RECT{0, 0, 0, 0};
  return r;
}
// The bounding box of both; an empty rectangle adds nothing.
inline RECT Union(const RECT& a, const RECT& b) {
  if (IsEmpty(a)) return b;
  if (IsEmpty(b)) return a;
  return RECT{a.left < b.left ? a.left : b.left, a.top < b.top ? a.top : b.top,
              a.right > b.right ? a.right : b.right, a.bottom > b.bottom ? a.bottom : b.bottom};
}

}  // namespace kvgui
