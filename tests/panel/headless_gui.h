// The panel's in-process tests run kvgui on the headless RGB565 display, without input, on the
// manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "kvgui.h"

inline void StartHeadlessGui(const char* program) {
  setenv("KVGUI_DISPLAY", "headless:rgb565", 1);
  setenv("KVGUI_INPUT", "none", 1);
  setenv("KVGUI_CLOCK", "manual", 1);
  unsetenv("KVGUI_CONTROL");
  const char* argv[] = {program, nullptr};
  ASSERT_EQ(InitGUI(1, argv), 0);
}
