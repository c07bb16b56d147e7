#include "card_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "log.h"
#include "rfid_state.h"

namespace {

// Only ever used under table_mutex (saves) or before other threads exist.
char save_buffer[kTableFileMaxBytes];

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Makes the rename itself durable. Some file systems refuse fsync on a directory; the new
// content is already in place then, so that is not a failed save.
void SyncDirectoryOf(const char* path) {
  char dir[PATH_MAX];
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) {
    strcpy(dir, ".");
  } else {
    size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= sizeof dir) return;
    memcpy(dir, path, len);
    dir[len] = 0;
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Writes the table into temp_path and renames it over path. Returns false on any failure,
// leaving path as it was and no temporary file behind.
bool ReplaceFile(const char* path, const char* temp_path, const char* data, size_t size) {
  int fd = open(temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // Keep the permissions an installer gave the table file.
  struct stat st;
  if (stat(path, &st) == 0) fchmod(fd, st.st_mode & 07777);
  bool ok = WriteAll(fd, data, size) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp_path, path) == 0;
  if (!ok) {
    unlink(temp_path);
    return false;
  }
  SyncDirectoryOf(path);
  return true;
}

}  // namespace

void LoadTableFromStream(FILE* f) {
  memset(UserCardTable, 0, sizeof UserCardTable);
  char* line = nullptr;
  size_t capacity = 0;
  for (int slot = 0; slot < kTableSlots; ++slot) {
    ssize_t count = getline(&line, &capacity, f);
    if (count < 0) break;
    // A last line without its newline is read as if it had one, rather than losing a digit.
    ssize_t text = line[count - 1] == '\n' ? count - 1 : count;
    if (text + 1 > 12) continue;
    // Up to a zero byte only: a slot's bytes after its text stay zero, which saving relies on.
    memcpy(UserCardTable[slot], line, strnlen(line, static_cast<size_t>(text < 10 ? text : 10)));
  }
  free(line);
}

void LoadTableFile(const char* path, const char* temp_path) {
  unlink(temp_path);
  memset(UserCardTable, 0, sizeof UserCardTable);
  FILE* f = fopen(path, "r+e");
  if (f == nullptr) {
    printf("rfid ReadRfidAuthFile can't open file %s\n", path);
    return;
  }
  LoadTableFromStream(f);
  fclose(f);
}

void ReadRfidAuthFile() {
  LoadTableFile(kTableFilePath, kTableTempPath);
}

size_t FormatTable(char* out) {
  int last = kTableSlots - 1;
  while (last >= 0 && UserCardTable[last][0] == 0) --last;
  size_t n = 0;
  for (int slot = 0; slot <= last; ++slot) {
    // Slots are zero after their text, so a full slot (the usual ten digits) is a fixed copy.
    const char* text = UserCardTable[slot];
    size_t len = text[kSlotSize - 2] != 0 ? kSlotSize - 1 : strnlen(text, kSlotSize - 1);
    memcpy(out + n, text, kSlotSize - 1);
    n += len;
    out[n++] = '\n';
  }
  return n;
}

int SaveTableFile(const char* path, const char* side_path, const char* temp_path) {
  LogPuts("rfid WriteRfidAuthFile");
  unlink(side_path);
  size_t size = FormatTable(save_buffer);
  if (!ReplaceFile(path, temp_path, save_buffer, size)) {
    LogPrintf("rfid WriteRfidAuthFile can't open file %s\n", path);
    return -1;
  }
  return 0;
}

int WriteRfidAuthFile() {
  return SaveTableFile(kTableFilePath, kSideFilePath, kTableTempPath);
}
