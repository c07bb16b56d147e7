/*
 * Reads the layout configuration into the three field counts: ReadLayoutConfig gathers the text
 * after '=' for each key, ConfigCount turns it into an int, and FitToLayout bounds it by the
 * field's slots before LoadLayoutConfig stores the counts and their sum.
 */
#include "layout_config.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "panel_state.h"
#include "screen_layout.h"

void ReadLayoutConfig(char slots[3][kConfigSlotSize], const char* path) {
  // An empty slot reads as count 0, whether the file is missing or a key never appears.
  memset(slots, 0, 3 * kConfigSlotSize);
  // The 'e' opens the file close-on-exec, a glibc extension.
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    printf("can't open %s\n", path);
    return;
  }
  static constexpr const char* kKeys[3] = {"NUMBER", "FLOOR", "DASH"};
  // A longer line is read in pieces of 127 characters, each handled as a line of its own.
  char line[kConfigSlotSize];
  while (fgets(line, sizeof line, f) != nullptr) {
    const char* equals = strchr(line, '=');
    if (equals == nullptr) continue;
    for (int k = 0; k < 3; ++k) {
      // The key may stand anywhere in the line, even after the '='; keys are tried as NUMBER,
      // FLOOR, DASH, so a line naming two sets the earlier one.
      if (strstr(line, kKeys[k]) != nullptr) {
        // The copied text keeps its newline; strtol stops there.
        snprintf(slots[k], kConfigSlotSize, "%s", equals + 1);
        break;
      }
    }
  }
  fclose(f);
}

int ConfigCount(const char* text) {
  // Text with no leading number gives 0; "-3" gives -3, which FitToLayout turns into 0.
  long value = strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

namespace {

// The count the screen can show: negative counts are none, larger ones are cut to the field's
// slots.
int32_t FitToLayout(const char* field, int value, int most) {
  if (value < 0) {
    printf("%s count %d is negative; using 0\n", field, value);
    return 0;
  }
  if (value > most) {
    printf("%s count %d is more than the screen shows; using %d\n", field, value, most);
    return most;
  }
  return value;
}

}  // namespace

void LoadLayoutConfig(const char* path) {
  char slots[3][kConfigSlotSize];
  ReadLayoutConfig(slots, path);
  max_number = FitToLayout("NUMBER", ConfigCount(slots[0]), PanelLayout[LAYOUT_NUMBER_SLOTS]);
  printf("Max Number:%d\n", max_number);
  max_floor = FitToLayout("FLOOR", ConfigCount(slots[1]), PanelLayout[LAYOUT_FLOOR_SLOTS]);
  printf("Max Floor:%d\n", max_floor);
  max_dash = FitToLayout("DASH", ConfigCount(slots[2]), PanelLayout[LAYOUT_DASH_SLOTS]);
  printf("Max Dash:%d\n", max_dash);
  // At most 4 + 2 + 1 = 7, the number of digit slots.
  max_digits = max_number + max_floor + max_dash;
}
