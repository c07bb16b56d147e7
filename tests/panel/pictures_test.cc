// The shipped pictures on the device's 16-bit screen: every picture loads, and each keyed picture
// blends into the background behind its box, with few pixels near the key that escape it (the
// halo a visitor would see around digits, labels and banners). And what the pictures on screen in
// each state tell the visitor, from the generator's own description of every picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "headless_gui.h"
#include "image_set.h"
#include "kvgui.h"
#include "screen_layout.h"

namespace {

struct Box {
  int x, y;
};

// Where each keyed picture stands on the screen (its top-left corner).
Box BoxOf(int index) {
  const int label_y = PanelLayout[LAYOUT_DIGIT_Y] + kLabelDrop;
  if (index >= IMG_DIGIT_0 && index <= IMG_CURSOR) {
    return {PanelLayout[LAYOUT_SLOT_X], PanelLayout[LAYOUT_DIGIT_Y]};
  }
  if (index >= IMG_STATUS_IDLE && index <= IMG_STATUS_IDLE_DASH) return {0, kBannerY};
  if (index == IMG_LABEL_NUMBER) return {PanelLayout[LAYOUT_NUMBER_LABEL_X], label_y};
  if (index == IMG_LABEL_FLOOR) return {PanelLayout[LAYOUT_FLOOR_LABEL_X], label_y};
  return {PanelLayout[LAYOUT_DASH_LABEL_X], label_y};
}

// An RGB565 pixel as 8-bit channels.
void Unpack(gal_pixel p, int* r, int* g, int* b) {
  *r = (p >> 11 & 31) * 255 / 31;
  *g = (p >> 5 & 63) * 255 / 63;
  *b = (p & 31) * 255 / 31;
}

// res/pictures.txt, written by make_pictures.sh with the pictures: per file its size ("480x55")
// and the texts drawn on it.
struct Description {
  std::string size;
  std::vector<std::string> texts;
};
std::map<std::string, Description> ReadDescriptions() {
  std::map<std::string, Description> all;
  std::ifstream in(std::string(REPO_RES_DIR) + "/pictures.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string file;
    Description& d = all[(fields >> file, file)];
    fields >> d.size;
    std::string rest;
    std::getline(fields, rest);
    for (size_t open = rest.find('"'); open != std::string::npos;) {
      size_t close = rest.find('"', open + 1);
      if (close == std::string::npos) break;
      d.texts.push_back(rest.substr(open + 1, close - open - 1));
      open = rest.find('"', close + 1);
    }
  }
  return all;
}

// The words of a text in lower case; the key symbols are words of their own.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i <= text.size(); ++i) {
    unsigned char c = i < text.size() ? text[i] : ' ';
    if (isalnum(c) || c >= 0x80 || c == '#') {
      word += static_cast<char>(tolower(c));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

class ShippedPictures : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHeadlessGui("pictures_test"));
    for (int i = 0; i < kImageCount; ++i) {
      std::string path = std::string(REPO_RES_DIR) + "/" + (kImageFiles[i] + 4);  // after "res/"
      ASSERT_EQ(LoadBitmapFromFile(HDC_SCREEN, &pictures_[i], path.c_str()), 0) << path;
    }
  }
  void TearDown() override {
    for (BITMAP& b : pictures_) UnloadBitmap(&b);
    TerminateGUI(0);
  }
  BITMAP pictures_[kImageCount] = {};
};

TEST_F(ShippedPictures, KeyedPicturesBlendIntoTheBackground) {
  const BITMAP& main = pictures_[IMG_MAIN];
  for (int i = IMG_DIGIT_0; i < kImageCount; ++i) {
    SCOPED_TRACE(kImageFiles[i]);
    const BITMAP& b = pictures_[i];
    gal_pixel key = GetPixelInBitmapEx(&b, 0, 0, nullptr);
    Box box = BoxOf(i);
    // The key is the background's own colour behind the box, so edge noise blends in.
    EXPECT_EQ(key, GetPixelInBitmapEx(&main, box.x, box.y, nullptr));

    int kr, kg, kb;
    Unpack(key, &kr, &kg, &kb);
    int halo = 0;
    for (int y = 0; y < b.height; ++y) {
      for (int x = 0; x < b.width; ++x) {
        gal_pixel p = GetPixelInBitmapEx(&b, x, y, nullptr);
        if (p == key) continue;
        int r, g, bl;
        Unpack(p, &r, &g, &bl);
        if (abs(r - kr) <= 24 && abs(g - kg) <= 24 && abs(bl - kb) <= 24) ++halo;
      }
    }
    EXPECT_LE(halo, 32) << "pixels near the key colour that are drawn";
  }
}

TEST_F(ShippedPictures, DescriptionCoversEveryPictureAtItsSize) {
  const std::map<std::string, Description> described = ReadDescriptions();
  for (int i = 0; i < kImageCount; ++i) {
    const std::string file = kImageFiles[i] + 4;  // after "res/"
    auto d = described.find(file);
    ASSERT_NE(d, described.end()) << file << " is not in res/pictures.txt";
    EXPECT_EQ(d->second.size,
              std::to_string(pictures_[i].width) + "x" + std::to_string(pictures_[i].height))
        << file;
  }
}

// Everything on screen in a state speaks with one voice: the background (the same in every state)
// and the banner never offer keys that do something else in that state. While the call rings or
// is connected any key hangs up, so nothing may offer to call or erase.
TEST(ShippedPictureTexts, EachStateOffersOnlyWhatItsKeysDo) {
  static const struct {
    const char* banner;
    std::vector<std::string> said;      // words that must be on screen
    std::vector<std::string> not_said;  // words that must not
  } kStates[] = {
      {"status_idle.jpg", {"#"}, {"any"}},
      {"status_idle_floor1.jpg", {"#"}, {"any"}},
      {"status_idle_floor2.jpg", {"#"}, {"any"}},
      {"status_idle_dash.jpg", {"#"}, {"any"}},
      {"status_ready.jpg", {"✱", "call", "#"}, {"any"}},
      {"status_ring.jpg", {"any", "key", "cancel"}, {"✱", "#", "call", "erase", "dial"}},
      {"status_incall.jpg", {"any", "key", "hang"}, {"✱", "#", "call", "erase", "dial"}},
  };
  const std::map<std::string, Description> described = ReadDescriptions();
  for (const auto& state : kStates) {
    SCOPED_TRACE(state.banner);
    std::string all;
    std::vector<std::string> words;
    for (const char* file : {"main.jpg", state.banner}) {
      auto d = described.find(file);
      ASSERT_NE(d, described.end()) << file << " is not in res/pictures.txt";
      for (const std::string& text : d->second.texts) {
        all += " \"" + text + "\"";
        for (const std::string& w : Words(text)) words.push_back(w);
      }
    }
    auto has = [&](const std::string& w) {
      return std::find(words.begin(), words.end(), w) != words.end();
    };
    for (const std::string& w : state.said) EXPECT_TRUE(has(w)) << "no \"" << w << "\" in" << all;
    for (const std::string& w : state.not_said) {
      EXPECT_FALSE(has(w)) << "\"" << w << "\" in" << all;
    }
  }
}

}  // namespace
