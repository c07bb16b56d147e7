#include "card_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "device_files.h"
#include "log.h"
#include "rfid_state.h"

namespace {

// Only ever used under table_mutex (saves) or before other threads exist.
char save_buffer[kTableFileMaxBytes];

// Why the table file could not be read at start (an errno value), or 0. While it is set, no save
// may replace the file: it may hold cards that this run never loaded. Written by the load only.
int load_error = 0;

// The step of a save that failed, the file it worked on, and the system's error.
struct SaveFailure {
  const char* step = "";
  const char* path = "";
  int error = 0;
};

bool Fail(SaveFailure* failure, const char* step, const char* path) {
  failure->step = step;
  failure->path = path;
  failure->error = errno;
  return false;
}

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

// Writes the table into temp_path and renames it over path. Returns false on any failure, with
// the step in *failure, leaving path as it was and no temporary file behind.
bool ReplaceFile(const char* path, const char* temp_path, const char* data, size_t size,
                 SaveFailure* failure) {
  int fd = open(temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(failure, "open", temp_path);
  // Keep the permissions an installer gave the table file.
  struct stat st;
  if (stat(path, &st) == 0) fchmod(fd, st.st_mode & 07777);
  bool ok = WriteAll(fd, data, size) || Fail(failure, "write", temp_path);
  ok = ok && (fsync(fd) == 0 || Fail(failure, "fsync", temp_path));
  if (close(fd) != 0 && ok) ok = Fail(failure, "close", temp_path);
  ok = ok && (rename(temp_path, path) == 0 || Fail(failure, "rename", temp_path));
  if (!ok) {
    unlink(temp_path);
    return false;
  }
  SyncDirectoryOf(path);
  return true;
}

}  // namespace

int LoadTableFromStream(FILE* f) {
  memset(UserCardTable, 0, sizeof UserCardTable);
  char* line = nullptr;
  size_t capacity = 0;
  int error = 0;
  for (int slot = 0; slot < kTableSlots; ++slot) {
    errno = 0;
    ssize_t count = getline(&line, &capacity, f);
    if (count < 0) {
      if (ferror(f)) error = errno != 0 ? errno : EIO;
      break;
    }
    // A last line without its newline is read as if it had one, rather than losing a digit.
    size_t text = static_cast<size_t>(line[count - 1] == '\n' ? count - 1 : count);
    if (!LineFitsSlot(text)) continue;
    // Up to a zero byte only: a slot's bytes after its text stay zero, which saving relies on.
    memcpy(UserCardTable[slot], line,
           strnlen(line, std::min(text, static_cast<size_t>(kSlotSize - 1))));
  }
  free(line);
  return error;
}

void LoadTableFile(const char* path, const char* temp_path) {
  unlink(temp_path);
  memset(UserCardTable, 0, sizeof UserCardTable);
  load_error = 0;
  // Reading only: a read-only file system or file still gives the cards.
  const char* step = "open";
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    load_error = errno;
    printf("rfid ReadRfidAuthFile can't open file %s\n", path);
    // A missing file is a new device's first start; the first save makes it.
    if (load_error == ENOENT) load_error = 0;
  } else {
    step = "read";
    load_error = LoadTableFromStream(f);
    fclose(f);
  }
  if (load_error != 0) {
    printf("rfid ReadRfidAuthFile %s %s: %s; the table is not saved until rfidd restarts\n", step,
           path, strerror(load_error));
  }
}

void ReadRfidAuthFile() {
  LoadTableFile(DeviceFiles().table, DeviceFiles().table_temp);
}

int HighestUsedSlot() {
  int last = kTableSlots - 1;
  while (last >= 0 && UserCardTable[last][0] == 0) --last;
  return last;
}

size_t FormatTable(char* out) {
  int last = HighestUsedSlot();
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
  if (load_error != 0) {
    LogPrintf("rfid WriteRfidAuthFile can't open file %s\n", path);
    LogPrintf("rfid WriteRfidAuthFile saves are off: %s could not be read at start (%s)\n", path,
              strerror(load_error));
    return -1;
  }
  unlink(side_path);
  size_t size = FormatTable(save_buffer);
  SaveFailure failure;
  if (!ReplaceFile(path, temp_path, save_buffer, size, &failure)) {
    LogPrintf("rfid WriteRfidAuthFile can't open file %s\n", path);
    LogPrintf("rfid WriteRfidAuthFile %s %s: %s\n", failure.step, failure.path,
              strerror(failure.error));
    return -1;
  }
  return 0;
}

int WriteRfidAuthFile() {
  const DevicePaths& files = DeviceFiles();
  return SaveTableFile(files.table, files.side, files.table_temp);
}
