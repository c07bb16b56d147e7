// The layout configuration file: which lines set which field, and the counts the panel uses.
#include "layout_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "panel_state.h"

namespace {

class LayoutConfig : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/layout_config_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/kv610.conf";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void Write(const std::string& content) {
    FILE* f = fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  // Loads the file and returns what was printed.
  std::string Load() {
    testing::internal::CaptureStdout();
    LoadLayoutConfig(path_.c_str());
    return testing::internal::GetCapturedStdout();
  }
  std::string dir_, path_;
};

TEST_F(LayoutConfig, CountsFromTheFile) {
  struct Case {
    const char* name;
    std::string content;
    int number, floor, dash;
  } cases[] = {
      {"three lines", "NUMBER=3\nFLOOR=2\nDASH=1\n", 3, 2, 1},
      {"blank after equals", "NUMBER = 4\n", 4, 0, 0},
      {"digits then text", "NUMBER=4x\n", 4, 0, 0},
      {"nothing after equals", "NUMBER=\nFLOOR=1\n", 0, 1, 0},
      {"keys are case-sensitive", "number=4\nFloor=2\n", 0, 0, 0},
      {"NUMBER is tested first", "FLOOR_NUMBER=2\n", 2, 0, 0},
      {"key anywhere in the line", "# DASH here=1\n", 0, 0, 1},
      {"no equals sign", "NUMBER 3\n", 0, 0, 0},
      {"later line wins, last without newline", "NUMBER=2\nNUMBER=3", 3, 0, 0},
      {"value after the first equals", "NUMBER=2=3\n", 2, 0, 0},
      // A line longer than 127 characters is read in pieces, each a line of its own.
      {"long line in pieces", std::string(127, 'x') + "NUMBER=3\n", 3, 0, 0},
      {"key split across pieces", std::string(124, 'x') + "NUMBER=3\n", 0, 0, 0},
      {"empty file", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    Write(c.content);
    std::string out = Load();
    EXPECT_EQ(max_number, c.number) << c.name;
    EXPECT_EQ(max_floor, c.floor) << c.name;
    EXPECT_EQ(max_dash, c.dash) << c.name;
    EXPECT_EQ(max_digits, c.number + c.floor + c.dash) << c.name;
    EXPECT_EQ(out, "Max Number:" + std::to_string(c.number) + "\nMax Floor:" +
                       std::to_string(c.floor) + "\nMax Dash:" + std::to_string(c.dash) + "\n")
        << c.name;
  }
}

TEST_F(LayoutConfig, MissingFileGivesZeroCounts) {
  max_number = max_floor = max_dash = max_digits = 7;
  std::string out = Load();
  EXPECT_EQ(out, "can't open " + path_ + "\nMax Number:0\nMax Floor:0\nMax Dash:0\n");
  EXPECT_EQ(max_digits, 0);
}

// Counts the screen cannot show never reach the dial pad: negative ones are none, larger ones
// are cut to the layout, each with a line saying so.
TEST_F(LayoutConfig, CountsOutsideTheLayoutAreFitted) {
  Write("NUMBER=9\nFLOOR=-2\nDASH=99999999999999\n");
  std::string out = Load();
  EXPECT_EQ(max_number, 4);
  EXPECT_EQ(max_floor, 0);
  EXPECT_EQ(max_dash, 1);
  EXPECT_EQ(max_digits, 5);
  EXPECT_EQ(out,
            "NUMBER count 9 is more than the screen shows; using 4\nMax Number:4\n"
            "FLOOR count -2 is negative; using 0\nMax Floor:0\n"
            "DASH count 2147483647 is more than the screen shows; using 1\nMax Dash:1\n");
}

TEST(ConfigCount, ReadsLikeAtoiWithoutOverflow) {
  EXPECT_EQ(ConfigCount(" \t+12\n"), 12);
  EXPECT_EQ(ConfigCount("-3"), -3);
  EXPECT_EQ(ConfigCount("x3"), 0);
  EXPECT_EQ(ConfigCount(""), 0);
  EXPECT_EQ(ConfigCount("-99999999999"), -2147483648LL);
}

}  // namespace
