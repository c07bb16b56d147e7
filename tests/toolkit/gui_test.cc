// InitGUI and TerminateGUI: engine choice from the environment, one clear line when something
// cannot start, and the data the panel reads.
#include <sys/stat.h>

#include "gui_test_support.h"

namespace {

using GuiStartTest = GuiTest;

TEST_F(GuiStartTest, SetsTheScreenDataAndRunsAgainAfterTerminate) {
  // Two rounds: the second Start must succeed with nothing left over from the first TerminateGUI.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Start();
    EXPECT_EQ(0, g_rcScr.left);
    EXPECT_EQ(0, g_rcScr.top);
    EXPECT_EQ(480, g_rcScr.right);
    EXPECT_EQ(272, g_rcScr.bottom);
    EXPECT_EQ(0xFFFFu, SysPixelIndex[15]) << "light white in RGB565";
    EXPECT_NE(0u, __mg_hwnd_desktop);
    EXPECT_NE(HWND_INVALID, __mg_hwnd_desktop);
    ASSERT_NE(nullptr, __mg_def_proc[0]);
    const char* argv[] = {"again", nullptr};
    testing::internal::CaptureStderr();
    // A second InitGUI while running must fail; its message is captured only to keep it off the
    // output.
    EXPECT_NE(0, InitGUI(1, argv)) << "already started";
    testing::internal::GetCapturedStderr();
    ASSERT_NE(HWND_INVALID, Create());
    // Torn down by hand, then hwnd_ and started_ are cleared so TearDown does not do it twice.
    DestroyMainWindow(hwnd_);
    MainWindowThreadCleanup(hwnd_);
    hwnd_ = HWND_INVALID;
    TerminateGUI(0);
    started_ = false;
  }
}

TEST_F(GuiStartTest, WhatCannotStartIsNamedInOneLine) {
  std::string not_fifo = dir_.Path("plain");
  ASSERT_TRUE(WriteFile(not_fifo, ""));
  const struct {
    const char* variable;
    std::string value;
    std::string line_start;
  } kCases[] = {
      {"KVGUI_DISPLAY", "vga", "kvgui: KVGUI_DISPLAY=vga: unknown display engine"},
      {"KVGUI_DISPLAY", "headless:rgb999", "kvgui: display engine headless: unknown pixel format"},
      {"KVGUI_DISPLAY", "fbdev:" + dir_.Path("no-fb"), "kvgui: display engine fbdev: "},
      {"KVGUI_INPUT", "joystick", "kvgui: KVGUI_INPUT=joystick: unknown input engine"},
      {"KVGUI_INPUT", "evdev:" + dir_.Path("no-input"), "kvgui: input engine evdev: "},
      {"KVGUI_CLOCK", "fast", "kvgui: KVGUI_CLOCK=fast: unknown clock"},
      {"KVGUI_CONTROL", not_fifo, "kvgui: control FIFO " + not_fifo + ": not a FIFO"},
      {"KVGUI_CONTROL", dir_.Path("no/dir/fifo"),
       "kvgui: control FIFO " + dir_.Path("no/dir/fifo") + ": cannot create: No such file"},
  };
  const char* argv[] = {"toolkit_tests", nullptr};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variable + ("=" + c.value));
    // SetUp restores the default environment and the alarm, so each case changes just its own
    // variable.
    GuiTest::SetUp();
    setenv(c.variable, c.value.c_str(), 1);
    testing::internal::CaptureStderr();
    int result = InitGUI(1, argv);
    std::string err = testing::internal::GetCapturedStderr();
    // A start that should have failed is still terminated so the next case begins clean; the check
    // below reports it.
    if (result == 0) TerminateGUI(0);
    EXPECT_NE(0, result);
    EXPECT_EQ(1u, Lines(err).size()) << err;
    // rfind from position 0 matches only at the start; for fbdev and evdev only the prefix is
    // fixed and what follows it is not checked.
    EXPECT_EQ(0u, err.rfind(c.line_start, 0)) << err;
  }
  // Nothing was left half started.
  GuiTest::SetUp();
  Start();
}

}  // namespace
