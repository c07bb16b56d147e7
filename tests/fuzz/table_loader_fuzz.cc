// The table loader on any file content: slots stay terminated, and what a save would write
// loads back into the same table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card_table.h"
#include "fuzz_check.h"
#include "rfid_state.h"

namespace {

char loaded[kTableSlots][kSlotSize];

void LoadFrom(const void* data, size_t size) {
  if (size == 0) {
    memset(UserCardTable, 0, sizeof UserCardTable);
    return;
  }
  FILE* f = fmemopen(const_cast<void*>(data), size, "r");
  FUZZ_CHECK(f != nullptr);
  LoadTableFromStream(f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A stale table must not shine through.
  memset(UserCardTable, 'S', sizeof UserCardTable);
  LoadFrom(data, size);
  for (int i = 0; i < kTableSlots; ++i) {
    FUZZ_CHECK(UserCardTable[i][kSlotSize - 1] == 0);
    FUZZ_CHECK(memchr(UserCardTable[i], '\n', strlen(UserCardTable[i])) == nullptr);
  }
  memcpy(loaded, UserCardTable, sizeof loaded);

  // Exactly the size FormatTable is promised, on the heap so an overrun is caught.
  char* first = static_cast<char*>(malloc(kTableFileMaxBytes));
  const size_t n = FormatTable(first);
  FUZZ_CHECK(n <= kTableFileMaxBytes);

  LoadFrom(first, n);
  for (int i = 0; i < kTableSlots; ++i) FUZZ_CHECK(strcmp(UserCardTable[i], loaded[i]) == 0);

  char* second = static_cast<char*>(malloc(kTableFileMaxBytes));
  FUZZ_CHECK(FormatTable(second) == n && memcmp(first, second, n) == 0);
  free(first);
  free(second);
  return 0;
}
