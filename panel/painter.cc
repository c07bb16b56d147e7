/*
 * Draws the dial-pad screen from the shared state. EraseBackground lays the background and the
 * labels of fields with a nonzero count. PaintDialPad, under key_mutex, draws the banner for
 * ui_status, the blinking cursor and each typed digit, putting position i in slot SlotOf(i) so
 * each field sits right-aligned. When idle, the banner follows how many digits are typed.
 */
#include "painter.h"

#include <cstring>
#include <mutex>

#include "image_set.h"
#include "panel_state.h"

const RECT refresh_rect = {0, 10, 480, 272};

namespace {

// More typed characters than slots: none is drawn.
constexpr int kMostShown = kDigitSlots;

// The slot of position index: each field right-aligned against its label.
int SlotOf(int index) {
  // With counts 3, 1 and 1, positions 0..2 go to slots 1..3, position 3 to 3 + (2 - 1) + (4 - 3) =
  // 5 (the right one of the floor's two), and position 4 to slot 6.
  const int number_slots = PanelLayout[LAYOUT_NUMBER_SLOTS];
  if (index < max_number) return number_slots - max_number + index;
  return index + (PanelLayout[LAYOUT_FLOOR_SLOTS] - max_floor) + (number_slots - max_number);
}

const BITMAP* IdleBanner(int len) {
  // With counts 3, 1 and 1, lengths 0 to 2 show the idle banner, 3 the one-digit floor banner, 4
  // the dash banner and 5 the ready banner.
  if (len >= max_digits) return &ImageSet[IMG_STATUS_READY];
  if (len >= max_number && len < max_number + max_floor && max_floor != 0) {
    return &ImageSet[max_floor == 1 ? IMG_STATUS_IDLE_FLOOR1 : IMG_STATUS_IDLE_FLOOR2];
  }
  if (len == max_number + max_floor && max_dash != 0) return &ImageSet[IMG_STATUS_IDLE_DASH];
  return &ImageSet[IMG_STATUS_IDLE];
}

}  // namespace

LRESULT EraseBackground(HWND hwnd, WPARAM wParam, LPARAM lParam) {
  HDC hdc = static_cast<HDC>(wParam);
  // A zero wParam means no DC came with the message: the client DC is taken here and released at
  // the end.
  bool own_dc = hdc == 0;
  if (own_dc) hdc = GetClientDC(hwnd);

  RECT rc;
  const RECT* erased = reinterpret_cast<const RECT*>(lParam);
  if (erased != nullptr) {
    rc = *erased;
    // The rectangle comes in screen coordinates; clipping to it keeps the fill to the erased area.
    ScreenToClient(hwnd, &rc.left, &rc.top);
    ScreenToClient(hwnd, &rc.right, &rc.bottom);
    IncludeClipRect(hdc, &rc);
  } else {
    GetClientRect(hwnd, &rc);
  }
  // The background always starts at the origin, whatever the erased rectangle's corner.
  FillBoxWithBitmap(hdc, 0, 0, rc.right - rc.left, rc.bottom - rc.top, &ImageSet[IMG_MAIN]);

  const int label_y = PanelLayout[LAYOUT_DIGIT_Y] + kLabelDrop;
  // A label is drawn only for a field with at least one digit.
  if (max_number > 0) {
    FillBoxWithBitmap(hdc, PanelLayout[LAYOUT_NUMBER_LABEL_X], label_y, kLabelSize, kLabelSize,
                      &ImageSet[IMG_LABEL_NUMBER]);
  }
  if (max_floor > 0) {
    FillBoxWithBitmap(hdc, PanelLayout[LAYOUT_FLOOR_LABEL_X], label_y, kLabelSize, kLabelSize,
                      &ImageSet[IMG_LABEL_FLOOR]);
  }
  if (max_dash > 0) {
    FillBoxWithBitmap(hdc, PanelLayout[LAYOUT_DASH_LABEL_X], label_y, kLabelSize, kLabelSize,
                      &ImageSet[IMG_LABEL_DASH]);
  }
  if (own_dc) ReleaseDC(hdc);
  return 0;
}

void PaintStatusBanner(HDC hdc, int32_t status) {
  const BITMAP* banner = nullptr;
  switch (status) {
    case STATUS_IDLE:
      banner = IdleBanner(static_cast<int>(strlen(Key_text)));
      break;
    case STATUS_RING:
      banner = &ImageSet[IMG_STATUS_RING];
      break;
    case STATUS_INCALL:
      banner = &ImageSet[IMG_STATUS_INCALL];
      break;
    case STATUS_NOANSWER:
      banner = &ImageSet[IMG_STATUS_NOANSWER];
      break;
    // Any other status value draws no banner.
    default:
      return;
  }
  FillBoxWithBitmap(hdc, 0, kBannerY, g_rcScr.right - g_rcScr.left,
                    PanelLayout[LAYOUT_DIGIT_HEIGHT], banner);
}

void PaintDigit(HDC hdc, char character, int index) {
  const BITMAP* picture = nullptr;
  if (character >= '0' && character <= '9') {
    picture = &ImageSet[IMG_DIGIT_0 + (character - '0')];
  } else if (character == '_' && blink_ticks % 2 != 0) {
    picture = &ImageSet[IMG_CURSOR];
  }
  if (picture == nullptr) return;
  int slot = SlotOf(index);
  // Counts beyond the layout never get here, but a slot outside the table is never read.
  if (slot < 0 || slot >= kDigitSlots) return;
  FillBoxWithBitmap(hdc, PanelLayout[LAYOUT_SLOT_X + slot], PanelLayout[LAYOUT_DIGIT_Y],
                    PanelLayout[LAYOUT_DIGIT_WIDTH], PanelLayout[LAYOUT_DIGIT_HEIGHT], picture);
}

LRESULT PaintDialPad(HWND hwnd) {
  HDC hdc = BeginPaint(hwnd);
  {
    // Key_text and ui_status are read under the lock, so a report from the receiver thread cannot
    // empty the number halfway through the drawing.
    std::lock_guard<std::mutex> lock(key_mutex);
    PaintStatusBanner(hdc, ui_status);
    int len = static_cast<int>(strlen(Key_text));
    // The cursor stands in the next position until the number is full; an empty number draws only
    // the cursor.
    if (len < max_digits) PaintDigit(hdc, '_', len);
    if (len >= 1 && len <= kMostShown) {
      for (int i = 0; i < len; ++i) PaintDigit(hdc, Key_text[i], i);
    }
  }
  EndPaint(hwnd, hdc);
  return 0;
}
