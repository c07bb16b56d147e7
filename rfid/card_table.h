// The user-card table file: one line per slot, the line number being the slot (user number).
//
// Load: line i goes to slot i when it is at most 12 bytes with its newline (cut to 10 characters);
// longer lines leave their slot empty; at most 10000 lines are read.
// Save: slots 0 up to the highest non-empty one, an empty slot as an empty line, so that slot
// numbers survive a restart. The file is replaced atomically (temporary file, fsync, rename).
#pragma once

#include <cstddef>
#include <cstdio>

// The table file, the side file (other programs', removed before every save, never created or
// read) and the temporary file of a save (a leftover from a crash is removed at start) are the
// table, side and table_temp of DeviceFiles() (device_files.h).

// Largest save: 10000 lines of ten characters and a newline.
constexpr size_t kTableFileMaxBytes = 10000 * 11;

// The longest line, its newline counted, that a load puts into its slot.
constexpr size_t kMaxSlotLineBytes = 12;
// True when a line of text_size bytes (without its newline; a last line without one is counted as
// if it had it) goes into its slot; a longer one leaves the slot empty.
inline bool LineFitsSlot(size_t text_size) {
  return text_size + 1 <= kMaxSlotLineBytes;
}

// The highest slot that is not empty, -1 when the table is empty.
int HighestUsedSlot();

// Removes a leftover temporary file, then replaces the whole table by the table file's content,
// opened for reading only. A missing file prints "rfid ReadRfidAuthFile can't open file <path>"
// and leaves the table empty. A file that exists but cannot be opened or read to its end prints
// why, and turns saves off for the rest of the run: the file may hold cards that were not loaded.
void ReadRfidAuthFile();

// Saves the table to the table file. Returns 0 when the new file is in place, -1 when saves are
// off or any step failed; then "rfid WriteRfidAuthFile can't open file <path>" and a line with the
// step (open, write, fsync, close, rename) and the system's error were printed, and the old file
// is untouched. The caller holds table_mutex.
int WriteRfidAuthFile();

// The same two operations on other paths, for tests and offline tools.
void LoadTableFile(const char* path, const char* temp_path);
int SaveTableFile(const char* path, const char* side_path, const char* temp_path);

// Fills the table from an open stream by the load rules above (the table is zeroed first).
// Returns 0, or the errno of a read error, which ended the load.
int LoadTableFromStream(FILE* f);

// Writes into out (at least kTableFileMaxBytes) exactly the bytes a save puts in the file;
// returns their count.
size_t FormatTable(char* out);
