// The control FIFO: text lines for automation and tests, handled in order on the GUI thread. A
// line's turn comes only when every message queued before it and every paint has been handled,
// so the same lines always give the same screens.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core.h"

namespace kvgui {
namespace {

constexpr size_t kBufferSize = 16384;
constexpr int64_t kMaxAdvanceMs = 1000000000;

int read_fd = -1;
// Our own writer keeps the FIFO open, so a writer that closes it is no end of file and the
// descriptor never polls readable for nothing.
int hold_fd = -1;
char text[kBufferSize];
size_t text_length = 0;
bool dropping_long_line = false;
bool advancing = false;
int64_t advance_target_ns = 0;

// One line on stderr; the line that caused it is ignored.
__attribute__((format(printf, 1, 2))) void Report(const char* format, ...) {
  char line[PATH_MAX + 256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  fprintf(stderr, "kvgui: control: %s\n", line);
}

void Post(UINT message, WPARAM wParam) {
  HWND hwnd = MainWindow();
  if (hwnd == 0 || PostMessage(hwnd, message, wParam, 0) != 0) {
    Report("no main window for \"%s\"", message == MSG_CLOSE ? "close" : "key");
  }
}

// "advance MS": MS decimal digits only.
bool ParseMs(const char* s, int64_t* ms) {
  if (*s == 0) return false;
  int64_t value = 0;
  for (; *s != 0; ++s) {
    if (*s < '0' || *s > '9') return false;
    value = value * 10 + (*s - '0');
    if (value > kMaxAdvanceMs) return false;
  }
  *ms = value;
  return true;
}

void HandleLine(char* line) {
  size_t length = strlen(line);
  if (length > 0 && line[length - 1] == '\r') line[--length] = 0;
  if (length == 0) return;
  int64_t ms = 0;
  if (strncmp(line, "key ", 4) == 0 && length == 5) {
    Post(MSG_KEYDOWN, static_cast<unsigned char>(line[4]));
    Post(MSG_KEYUP, static_cast<unsigned char>(line[4]));
  } else if (strncmp(line, "advance ", 8) == 0 && ParseMs(line + 8, &ms)) {
    if (!ManualClock()) {
      Report("\"%s\" ignored: the clock is real (KVGUI_CLOCK=manual moves it)", line);
      return;
    }
    advancing = true;
    advance_target_ns = ClockNowNs() + ms * 1000000;
  } else if (strncmp(line, "snap ", 5) == 0 && length > 5) {
    char error[PATH_MAX + 128];
    if (!WriteSnapshot(line + 5, error, sizeof error)) Report("snap failed: %s", error);
  } else if (strcmp(line, "close") == 0) {
    Post(MSG_CLOSE, 0);
  } else {
    Report("unknown line \"%.200s\" ignored", line);
  }
}

}  // namespace

bool ControlOpen(const char* path, char* error, size_t error_size) {
  struct stat st;
  if (stat(path, &st) != 0) {
    if (errno != ENOENT || (mkfifo(path, 0600) != 0 && errno != EEXIST)) {
      snprintf(error, error_size, "cannot create: %s", strerror(errno));
      return false;
    }
  }
  read_fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (read_fd < 0) {
    snprintf(error, error_size, "cannot open: %s", strerror(errno));
    return false;
  }
  if (fstat(read_fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    snprintf(error, error_size, "not a FIFO");
    ControlClose();
    return false;
  }
  hold_fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (hold_fd < 0) {
    snprintf(error, error_size, "cannot open for writing: %s", strerror(errno));
    ControlClose();
    return false;
  }
  text_length = 0;
  dropping_long_line = advancing = false;
  return true;
}

void ControlClose() {
  if (read_fd >= 0) close(read_fd);
  if (hold_fd >= 0) close(hold_fd);
  read_fd = hold_fd = -1;
  text_length = 0;
  advancing = false;
}

int ControlFd() {
  return text_length < kBufferSize ? read_fd : -1;
}

void ControlRead() {
  while (read_fd >= 0 && text_length < kBufferSize) {
    ssize_t n = read(read_fd, text + text_length, kBufferSize - text_length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t start = text_length;
    text_length += static_cast<size_t>(n);
    if (dropping_long_line) {
      auto* end = static_cast<char*>(memchr(text + start, '\n', text_length - start));
      size_t keep = end != nullptr ? text_length - static_cast<size_t>(end + 1 - text) : 0;
      memmove(text, text + text_length - keep, keep);
      text_length = keep;
      dropping_long_line = end == nullptr;
    }
  }
  if (text_length == kBufferSize && memchr(text, '\n', text_length) == nullptr) {
    Report("line longer than %zu bytes dropped", kBufferSize - 1);
    text_length = 0;
    dropping_long_line = true;
  }
}

bool ControlStep() {
  if (read_fd < 0 || !QueueIdle()) return false;
  if (advancing) {
    // One tick per step: its messages and paints come before the next tick's.
    if (!AdvanceClockStep(advance_target_ns)) advancing = false;
    return true;
  }
  auto* end = static_cast<char*>(memchr(text, '\n', text_length));
  if (end == nullptr) return false;
  *end = 0;
  HandleLine(text);
  size_t used = static_cast<size_t>(end + 1 - text);
  memmove(text, end + 1, text_length - used);
  text_length -= used;
  return true;
}

}  // namespace kvgui
