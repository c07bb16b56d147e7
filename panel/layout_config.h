// The layout configuration: how many digits the number, floor and dash fields have. Lines holding
// "NUMBER", "FLOOR" or "DASH" and "=" set that field to the decimal number after the "=".
#pragma once

inline constexpr char kLayoutConfigPath[] = "/mnt/sdcard/mg/kv610.conf";
constexpr int kConfigSlotSize = 128;

// Fills the three slots (NUMBER, FLOOR, DASH) with the text after the "=" of the last line that
// names each key; a missing file prints "can't open <path>" and leaves them empty.
void ReadLayoutConfig(char slots[3][kConfigSlotSize], const char* path);

// Reads the file at path and sets max_number, max_floor, max_dash (printing "Max Number:%d" and
// the others) and max_digits. A negative count is taken as 0 and a count above what the screen
// shows is cut to it, each with a line that says so.
void LoadLayoutConfig(const char* path);

// A slot's text as a count: leading blanks, a sign and decimal digits, like atoi, but clamped to
// the 32-bit range instead of undefined.
int ConfigCount(const char* text);
