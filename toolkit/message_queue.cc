// The message queue that any thread posts into, and its wake-up: an eventfd that the GUI thread
// polls, written when another thread has queued something.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core.h"

namespace kvgui {
namespace {

constexpr int kQueueSize = 256;

// The queue: a fixed ring, so posting never allocates. Guarded by queue_mutex, as is wake_fd
// (written by other threads' posts, closed by QueueShutdown).
std::mutex queue_mutex;
MSG queue[kQueueSize];
int queue_head = 0;
int queue_count = 0;
bool quit_pending = false;
bool overflow_reported = false;
bool accepting = false;
int wake_fd = -1;
pthread_t gui_thread;

// Adds a message to the queue; false when it was dropped. Caller holds queue_mutex.
bool EnqueueLocked(const MSG& msg) {
  if (queue_count == kQueueSize) {
    if (!overflow_reported) {
      fprintf(stderr, "kvgui: message queue full (%d messages), dropping new messages\n",
              kQueueSize);
      overflow_reported = true;
    }
    return false;
  }
  queue[(queue_head + queue_count) % kQueueSize] = msg;
  ++queue_count;
  return true;
}

// Wakes the GUI thread from poll() when another thread queued something. Caller holds
// queue_mutex.
void WakeLocked() {
  if (pthread_equal(pthread_self(), gui_thread)) return;
  uint64_t one = 1;
  while (write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool QueueStartup(char* error, size_t error_size) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    snprintf(error, error_size, "eventfd: %s", strerror(errno));
    return false;
  }
  std::lock_guard<std::mutex> lock(queue_mutex);
  queue_head = queue_count = 0;
  quit_pending = overflow_reported = false;
  wake_fd = fd;
  gui_thread = pthread_self();
  accepting = true;
  return true;
}

void QueueShutdown() {
  std::lock_guard<std::mutex> lock(queue_mutex);
  accepting = false;
  queue_head = queue_count = 0;
  quit_pending = false;
  close(wake_fd);
  wake_fd = -1;
}

int WakeFd() {
  return wake_fd;
}

void DrainWake() {
  uint64_t value;
  while (read(wake_fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

bool QueueFromGuiThread(const MSG& msg) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  return EnqueueLocked(msg);
}

bool TakeQueued(PMSG msg, bool remove, HWND quit_hwnd) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  if (quit_pending) {
    *msg = MSG{quit_hwnd, MSG_QUIT, 0, 0};
    if (remove) quit_pending = false;
    return true;
  }
  if (queue_count == 0) return false;
  *msg = queue[queue_head];
  if (remove) {
    queue_head = (queue_head + 1) % kQueueSize;
    --queue_count;
  }
  return true;
}

bool QueueEmpty() {
  std::lock_guard<std::mutex> lock(queue_mutex);
  return queue_count == 0 && !quit_pending;
}

void RemoveQueued(QueueMatch match, const void* context) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  int kept = 0;
  for (int i = 0; i < queue_count; ++i) {
    const MSG& m = queue[(queue_head + i) % kQueueSize];
    if (!match(m, context)) queue[(queue_head + kept++) % kQueueSize] = m;
  }
  queue_count = kept;
}

}  // namespace kvgui

using namespace kvgui;

int PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (hwnd == 0 || hwnd != MainWindow()) return -1;
  std::lock_guard<std::mutex> lock(queue_mutex);
  if (!accepting) return -1;
  if (!EnqueueLocked(MSG{hwnd, message, wParam, lParam})) return -2;
  WakeLocked();
  return 0;
}

int PostQuitMessage(HWND hwnd) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  if (!accepting) return -1;
  quit_pending = true;
  WakeLocked();
  return 0;
}
