// Painting of the dial-pad screen: every picture is stretched into its box of screen_layout.h.
#pragma once

#include <cstdint>

#include "kvgui.h"
#include "screen_layout.h"

// Everything below the top 10 rows: what each tick and key repaints.
extern const RECT refresh_rect;

// MSG_ERASEBKGND: the background over the erased area and the labels of the configured fields.
// wParam is a DC or 0; lParam a rectangle in screen coordinates or 0.
LRESULT EraseBackground(HWND hwnd, WPARAM wParam, LPARAM lParam);

// MSG_PAINT: the status banner, the cursor and the typed characters. Reads Key_text and
// ui_status under key_mutex.
LRESULT PaintDialPad(HWND hwnd);

// The banner for status (and, when idle, for how far the number is typed) across the top.
void PaintStatusBanner(HDC hdc, int32_t status);
// The picture of character ('0'..'9', or '_' for the cursor on odd ticks) in the slot of
// position index of the typed number. Any other character leaves the slot empty.
void PaintDigit(HDC hdc, char character, int index);
