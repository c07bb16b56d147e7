// The shipped pictures in every layout from 1/0/0 to 4/2/1, painted by the panel's own window
// procedure on the headless display: every typed digit, the cursor in every slot, every banner and
// the labels of the configured fields. Nothing drawn may be cut by, or touch, the edge of its box
// or of the screen; and the field labels are large enough to read from arm's length.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core.h"
#include "dial_pad.h"
#include "headless_gui.h"
#include "image_set.h"
#include "kvgui.h"
#include "painter.h"
#include "panel_state.h"
#include "screen_layout.h"

namespace {

// Drawn pixels keep this many background pixels to the edge of their own box: a glyph that
// reaches the edge has been cut by it, and neighbouring boxes touch (a slot and its field's label).
constexpr int kBoxMargin = 2;
// And this many to the edge of the screen, so that nothing sits against the frame around it.
constexpr int kScreenMargin = 8;
// The word under a field's pictogram, from its top to its lowest pixel: letters of about this
// height are read from arm's length.
constexpr int kLabelWordRows = 13;
// A pixel within this of the background on every channel is coding noise or a faint fringe, not
// part of a glyph (the halo of the colour key, see pictures_test.cc).
constexpr int kFaint = 24;

// Whether two RGB565 pixels differ by more than a faint tint on some channel.
bool Visible(uint16_t a, uint16_t b) {
  auto r = [](uint16_t p) { return (p >> 11 & 31) * 255 / 31; };
  auto g = [](uint16_t p) { return (p >> 5 & 63) * 255 / 63; };
  auto bl = [](uint16_t p) { return (p & 31) * 255 / 31; };
  return abs(r(a) - r(b)) > kFaint || abs(g(a) - g(b)) > kFaint || abs(bl(a) - bl(b)) > kFaint;
}

struct Box {
  const char* name;
  int x, y, w, h;
};

// Where the painter puts pictures: the banner, the seven digit slots and the three labels. None
// overlaps another, so every drawn pixel belongs to exactly one of them.
std::vector<Box> PaintedBoxes() {
  static const char* const kSlots[] = {"slot 0", "slot 1", "slot 2", "slot 3",
                                       "slot 4", "slot 5", "slot 6"};
  std::vector<Box> boxes = {{"banner", 0, kBannerY, 480, PanelLayout[LAYOUT_DIGIT_HEIGHT]}};
  const int row = PanelLayout[LAYOUT_DIGIT_Y];
  for (int s = 0; s < kDigitSlots; ++s) {
    boxes.push_back({kSlots[s], PanelLayout[LAYOUT_SLOT_X + s], row,
                     PanelLayout[LAYOUT_DIGIT_WIDTH], PanelLayout[LAYOUT_DIGIT_HEIGHT]});
  }
  const int label_y = row + kLabelDrop;
  boxes.push_back(
      {"number label", PanelLayout[LAYOUT_NUMBER_LABEL_X], label_y, kLabelSize, kLabelSize});
  boxes.push_back(
      {"floor label", PanelLayout[LAYOUT_FLOOR_LABEL_X], label_y, kLabelSize, kLabelSize});
  boxes.push_back(
      {"dash label", PanelLayout[LAYOUT_DASH_LABEL_X], label_y, kLabelSize, kLabelSize});
  return boxes;
}

struct Fault {
  int distance = 0;
  std::string text;
};

class PanelScreen : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHeadlessGui("layouts_test"));
    gui_ = true;
    // The panel loads res/ from its working directory.
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    ASSERT_EQ(chdir(REPO_RES_DIR "/.."), 0);
    ASSERT_EQ(LoadImageSet(), 0);
    loaded_ = true;

    hwnd_ = CreateDialPadWindow(WS_EX_AUTOSECONDARYDC);
    ASSERT_NE(hwnd_, HWND_INVALID);
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    width_ = g_rcScr.right;
    height_ = g_rcScr.bottom;

    // The background alone: no field, no banner, nothing typed.
    SetLayout(0, 0, 0);
    background_ = Render(-1, "", false);
  }
  void TearDown() override {
    if (hwnd_ != HWND_INVALID) {
      DestroyMainWindow(hwnd_);
      MainWindowThreadCleanup(hwnd_);
    }
    if (loaded_) UnloadImageSet();
    if (gui_) TerminateGUI(0);
    if (cwd_[0] != 0) {
      EXPECT_EQ(chdir(cwd_), 0);
    }
    SetLayout(0, 0, 0);
    std::lock_guard<std::mutex> lock(key_mutex);
    ui_status = STATUS_IDLE;
    ClearKeyBuffers();
  }

  static void SetLayout(int number, int floor, int dash) {
    max_number = number;
    max_floor = floor;
    max_dash = dash;
    max_digits = number + floor + dash;
  }

  // The screen after a full repaint in this state, one 16-bit pixel per entry.
  std::vector<uint16_t> Render(int32_t status, const std::string& typed, bool cursor) {
    {
      std::lock_guard<std::mutex> lock(key_mutex);
      ui_status = status;
      ClearKeyBuffers();
      snprintf(Key_text, sizeof Key_text, "%s", typed.c_str());
    }
    blink_ticks = cursor ? 1 : 0;
    InvalidateRect(hwnd_, nullptr, TRUE);
    MSG msg;
    while (PeekMessageEx(&msg, hwnd_, 0, 0, FALSE, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    int pitch = 0;
    const uint8_t* pixels = kvgui::HeadlessScreen(&pitch);
    std::vector<uint16_t> screen(static_cast<size_t>(width_) * height_);
    for (int y = 0; y < height_; ++y) {
      memcpy(&screen[static_cast<size_t>(y) * width_], pixels + static_cast<size_t>(y) * pitch,
             static_cast<size_t>(width_) * 2);
    }
    return screen;
  }

  // Every pixel that stands out from the bare background must be inside a box, at least
  // kBoxMargin from its edges and kScreenMargin from the screen's. Each fault is kept once per
  // layout, box and edge: the closest pixel, with the first state that shows it.
  void CheckFit(const std::vector<uint16_t>& screen, const std::string& layout,
                const std::string& state, std::map<std::string, Fault>* faults) {
    const std::vector<Box> boxes = PaintedBoxes();
    auto fault = [&](const char* what, const char* edge, int distance, int x, int y) {
      Fault& f = (*faults)[layout + " " + what + " " + edge];
      if (!f.text.empty() && f.distance <= distance) return;
      f.distance = distance;
      f.text = layout + " " + state + ": " + what + " drawn at " + std::to_string(x) + "," +
               std::to_string(y) + ", " + std::to_string(distance) + " px from " + edge;
    };
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        size_t at = static_cast<size_t>(y) * width_ + x;
        if (!Visible(screen[at], background_[at])) continue;
        auto box = std::find_if(boxes.begin(), boxes.end(), [&](const Box& b) {
          return x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h;
        });
        if (box == boxes.end()) {
          fault("something", "outside every box", 0, x, y);
          continue;
        }
        int to_box = std::min(std::min(x - box->x, box->x + box->w - 1 - x),
                              std::min(y - box->y, box->y + box->h - 1 - y));
        int to_screen = std::min(std::min(x, width_ - 1 - x), std::min(y, height_ - 1 - y));
        if (to_box < kBoxMargin) {
          fault(box->name, "its box's edge", to_box, x, y);
        }
        if (to_screen < kScreenMargin) {
          fault(box->name, "the screen's edge", to_screen, x, y);
        }
      }
    }
  }

  HWND hwnd_ = HWND_INVALID;
  int width_ = 0, height_ = 0;
  std::vector<uint16_t> background_;
  char cwd_[4096] = {};
  bool gui_ = false, loaded_ = false;
};

TEST_F(PanelScreen, EveryLayoutFitsItsBoxesAndTheScreen) {
  std::map<std::string, Fault> faults;
  for (int number = 1; number <= 4; ++number) {
    for (int floor = 0; floor <= 2; ++floor) {
      for (int dash = 0; dash <= 1; ++dash) {
        SetLayout(number, floor, dash);
        const std::string layout =
            std::to_string(number) + "/" + std::to_string(floor) + "/" + std::to_string(dash);
        // Each digit in every slot of the layout, with the ready banner.
        for (char d = '0'; d <= '9'; ++d) {
          std::string typed(max_digits, d);
          CheckFit(Render(STATUS_IDLE, typed, true), layout, "\"" + typed + "\"", &faults);
        }
        // The cursor in every slot, with the idle banner of each field.
        for (int len = 0; len < max_digits; ++len) {
          std::string typed = std::string("4081972").substr(0, len);
          CheckFit(Render(STATUS_IDLE, typed, true), layout, "\"" + typed + "_\"", &faults);
        }
        // The call banners over a whole number.
        const std::string whole = std::string("4081972").substr(0, max_digits);
        static const struct {
          int32_t status;
          const char* name;
        } kCalls[] = {
            {STATUS_RING, "ringing"}, {STATUS_INCALL, "in call"}, {STATUS_NOANSWER, "no answer"}};
        for (const auto& call : kCalls) {
          CheckFit(Render(call.status, whole, false), layout, "\"" + whole + "\" " + call.name,
                   &faults);
        }
      }
    }
  }
  std::string all;
  for (const auto& f : faults) all += f.second.text + "\n";
  EXPECT_TRUE(faults.empty()) << all;
}

TEST_F(PanelScreen, LabelWordsAreLargeEnoughToRead) {
  for (int i : {IMG_LABEL_NUMBER, IMG_LABEL_FLOOR, IMG_LABEL_DASH}) {
    SCOPED_TRACE(kImageFiles[i]);
    const BITMAP& label = ImageSet[i];
    // The word stands below the pictogram, apart from it by at least one empty row: the rows of
    // the lowest band of drawn rows.
    int bottom = -1, top = -1;
    for (int y = label.height - 1; y >= 0; --y) {
      bool drawn = false;
      for (int x = 0; x < label.width && !drawn; ++x) {
        drawn = Visible(static_cast<uint16_t>(GetPixelInBitmapEx(&label, x, y, nullptr)),
                        static_cast<uint16_t>(label.color_key));
      }
      if (drawn && bottom < 0) bottom = y;
      if (drawn) top = y;
      if (!drawn && bottom >= 0) break;
    }
    ASSERT_GE(bottom, 0) << "nothing drawn";
    EXPECT_GE(bottom - top + 1, kLabelWordRows) << "the word's rows " << top << ".." << bottom;
  }
}

}  // namespace
