// What the desktop window engine offers its tests beyond the engine seam.
#pragma once

#include <cstdint>
#include <vector>

namespace kvgui::sdl {

// The character code for an SDL key with its modifiers, or -1 for a key the panel does not use:
//   0..9 and keypad 0..9                          '0'..'9'
//   keypad *, a '*' key, Shift+8, Enter, keypad Enter   '*' (the call key)
//   a '#' key, keypad #, Shift+3, Backspace       '#' (the erase key)
// Shift+3 and Shift+8 are where '#' and '*' sit on a US keyboard.
int KeyChar(int32_t sym, uint16_t mod);

// Draws the last frame again and reads the window's pixels back as ARGB8888, row by row, at
// the window's size; false (with SDL's reason on stderr) when the engine is not running or SDL
// cannot read.
bool ReadWindow(std::vector<uint32_t>* pixels, int* width, int* height);

}  // namespace kvgui::sdl
