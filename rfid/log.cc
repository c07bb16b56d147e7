#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

struct Batch {
  char* data = nullptr;
  size_t capacity = 0;
  size_t used = 0;
};

thread_local Batch batch;

// Room for n more bytes in the open batch, flushing it first when needed; null when no batch is
// open or n can never fit.
char* Reserve(size_t n) {
  if (batch.data == nullptr) return nullptr;
  if (batch.used + n > batch.capacity) LogBatchFlush();
  if (n > batch.capacity) return nullptr;
  return batch.data + batch.used;
}

// "[i]=0xHH, " without a printf call per byte: a chunk can hold 2000 bytes.
size_t FormatEntry(char* out, int index, uint8_t value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + index % 10);
    index /= 10;
  } while (index > 0);
  size_t used = 0;
  out[used++] = '[';
  while (n > 0) out[used++] = digits[--n];
  memcpy(out + used, "]=0x", 4);
  used += 4;
  out[used++] = kHex[value >> 4];
  out[used++] = kHex[value & 15];
  out[used++] = ',';
  out[used++] = ' ';
  return used;
}

}  // namespace

void LogPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (batch.data != nullptr) {
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(batch.data + batch.used, batch.capacity - batch.used, format, args);
    if (n >= 0 && batch.used + static_cast<size_t>(n) < batch.capacity) {
      batch.used += static_cast<size_t>(n);
    } else if (n >= 0 && Reserve(static_cast<size_t>(n) + 1) != nullptr) {
      batch.used += static_cast<size_t>(
          vsnprintf(batch.data + batch.used, batch.capacity - batch.used, format, again));
    } else {
      vprintf(format, again);
    }
    va_end(again);
  } else {
    vprintf(format, args);
  }
  va_end(args);
}

void LogPuts(const char* line) {
  LogPrintf("%s\n", line);
}

void LogBatchBegin(char* buffer, size_t capacity) {
  batch.data = buffer;
  batch.capacity = capacity;
  batch.used = 0;
}

void LogBatchFlush() {
  if (batch.used == 0) return;
  fwrite(batch.data, 1, batch.used, stdout);
  batch.used = 0;
}

void LogBatchEnd() {
  LogBatchFlush();
  batch = Batch();
}

void LogHexDump(const uint8_t* data, int size) {
  constexpr size_t kEntryMax = 16;  // "[1999]=0xFF, " and room to spare
  size_t need = static_cast<size_t>(size) * kEntryMax + 1;
  char* out = Reserve(need);
  if (out == nullptr) {
    // No batch open, or a dump larger than it: one line under the stream lock all the same.
    flockfile(stdout);
    char entry[kEntryMax];
    for (int i = 0; i < size; ++i)
      fwrite_unlocked(entry, 1, FormatEntry(entry, i, data[i]), stdout);
    putc_unlocked('\n', stdout);
    funlockfile(stdout);
    return;
  }
  size_t used = 0;
  for (int i = 0; i < size; ++i) used += FormatEntry(out + used, i, data[i]);
  out[used++] = '\n';
  batch.used += used;
}
