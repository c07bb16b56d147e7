#include "painter.h"

#include "image_set.h"
#include "panel_state.h"

const int32_t PanelLayout[17] = {0,   50,  100, 150, 240, 290, 390, 190, 330,
                                 430, 100, 40,  55,  4,   2,   1,   10};

const RECT refresh_rect = {0, 10, 480, 272};

namespace {
constexpr int kLabelSize = 48;
}

LRESULT EraseBackground(HWND hwnd, WPARAM wParam, LPARAM lParam) {
  HDC hdc = static_cast<HDC>(wParam);
  bool own_dc = hdc == 0;
  if (own_dc) hdc = GetClientDC(hwnd);

  RECT rc;
  const RECT* erased = reinterpret_cast<const RECT*>(lParam);
  if (erased != nullptr) {
    rc = *erased;
    ScreenToClient(hwnd, &rc.left, &rc.top);
    ScreenToClient(hwnd, &rc.right, &rc.bottom);
    IncludeClipRect(hdc, &rc);
  } else {
    GetClientRect(hwnd, &rc);
  }
  // The background always starts at the origin, whatever the erased rectangle's corner.
  FillBoxWithBitmap(hdc, 0, 0, rc.right - rc.left, rc.bottom - rc.top, &ImageSet[IMG_MAIN]);

  const int label_y = PanelLayout[10] + 5;
  if (max_number > 0) {
    FillBoxWithBitmap(hdc, PanelLayout[7], label_y, kLabelSize, kLabelSize,
                      &ImageSet[IMG_LABEL_NUMBER]);
  }
  if (max_floor > 0) {
    FillBoxWithBitmap(hdc, PanelLayout[8], label_y, kLabelSize, kLabelSize,
                      &ImageSet[IMG_LABEL_FLOOR]);
  }
  if (max_dash > 0) {
    FillBoxWithBitmap(hdc, PanelLayout[9], label_y, kLabelSize, kLabelSize,
                      &ImageSet[IMG_LABEL_DASH]);
  }
  if (own_dc) ReleaseDC(hdc);
  return 0;
}
