// Where the dial pad's pictures stand on the 480x272 screen. Every picture is stretched into its
// box, so any pictures fit. PanelLayout is the one table of positions; the entries are named by
// LayoutEntry and read through those names only.
#pragma once

#include <cstdint>

enum LayoutEntry : int {
  LAYOUT_SLOT_X = 0,  // x of digit slot 0; slot i's x is entry LAYOUT_SLOT_X + i
  LAYOUT_NUMBER_LABEL_X = 7,
  LAYOUT_FLOOR_LABEL_X = 8,
  LAYOUT_DASH_LABEL_X = 9,
  LAYOUT_DIGIT_Y = 10,  // top of the digit row
  LAYOUT_DIGIT_WIDTH = 11,
  LAYOUT_DIGIT_HEIGHT = 12,  // also the banner's height
  // Slots of each field: the most digits the screen shows in it.
  LAYOUT_NUMBER_SLOTS = 13,
  LAYOUT_FLOOR_SLOTS = 14,
  LAYOUT_DASH_SLOTS = 15,
  LAYOUT_RESET_LENGTH = 16,  // keys of the factory-reset sequence
  LAYOUT_ENTRIES = 17,
};

constexpr int kDigitSlots = 7;

inline constexpr int32_t PanelLayout[LAYOUT_ENTRIES] = {
    0,   50,  100, 150, 240, 290, 390,  // digit slots
    190, 330, 430,                      // number, floor and dash labels
    100, 40,  55,                       // digit row, digit box
    4,   2,   1,                        // slots per field
    10,                                 // reset sequence
};

static_assert(LAYOUT_SLOT_X + kDigitSlots == LAYOUT_NUMBER_LABEL_X, "seven slot entries");
static_assert(PanelLayout[LAYOUT_NUMBER_SLOTS] + PanelLayout[LAYOUT_FLOOR_SLOTS] +
                      PanelLayout[LAYOUT_DASH_SLOTS] ==
                  kDigitSlots,
              "the fields share the slots");

// The banner runs across the screen from this row, LAYOUT_DIGIT_HEIGHT high.
constexpr int kBannerY = 10;
// Each field's label is a square box this far below the top of the digit row.
constexpr int kLabelSize = 48;
constexpr int kLabelDrop = 5;
