#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "small_stack.h"

namespace {

struct Batch {
  char* data = nullptr;
  size_t capacity = 0;
  size_t used = 0;
  // Where this thread's last hand-over ends in the output (see `handed` below).
  uint64_t handed_to = 0;
};

thread_local Batch batch;

// Lines handed over while another thread writes wait in the queue. It holds a connection's full
// batch (a full chunk's hex dump and a few lines) with room to spare; a thread that finds it full
// waits, as it would in a write that blocks, and a larger batch waits until no thread writes.
constexpr size_t kQueueCapacity = 64 * 1024;
// While several connections log at once, the gathering thread writes the queue this often: one
// write for the lines of many requests, and no line waits much longer than this.
constexpr auto kGatherTime = std::chrono::milliseconds(2);

enum class Gatherer { kNotStarted, kStarting, kRunning, kFailed };

std::mutex output_mutex;
// Both count bytes since the start: `handed` the bytes handed over, `written` those of them that
// are written. Bytes are written in the order they were handed over.
uint64_t handed = 0;   // guarded by output_mutex
uint64_t written = 0;  // guarded by output_mutex
// True while a thread holds the writer's role. The holder writes the queue before it gives the
// role up, so no line is left behind in it.
bool writing = false;  // guarded by output_mutex
char queue_a[kQueueCapacity], queue_b[kQueueCapacity];
char* queue = queue_a;  // guarded by output_mutex
size_t queued = 0;      // guarded by output_mutex
// What the role's holder writes the queue out of.
char* spare = queue_b;  // guarded by output_mutex
// The gathering thread, started when connections first log at the same time.
Gatherer gatherer = Gatherer::kNotStarted;  // guarded by output_mutex
bool gatherer_has_role = false;             // guarded by output_mutex
// Someone waits for the queue: the gathering thread writes it now.
bool hurry = false;  // guarded by output_mutex
// Never destroyed: threads may still log while the process exits, and destroying a condition
// variable that a thread waits on would hang the exit.
std::condition_variable& written_more = *new std::condition_variable;
std::condition_variable& gatherer_wake = *new std::condition_variable;

// Whole lines, written under stdout's stream lock as every other stdout line of the daemon is: on
// a pipe to syslog a long batch may go out in parts, and no other line may come between them.
// Not through the stream itself: a line-buffered stream writes whatever does not fit its buffer
// with one system call per line.
void WriteOut(const char* data, size_t n) {
  flockfile(stdout);
  // What the stream holds (the start of a line without its end) goes first, as it would have.
  fflush_unlocked(stdout);
  while (n > 0) {
    ssize_t r = write(STDOUT_FILENO, data, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    data += r;
    n -= static_cast<size_t>(r);
  }
  funlockfile(stdout);
}

// With the writer's role held: writes what is queued in one call.
void WriteQueue(std::unique_lock<std::mutex>& lock) {
  char* out = queue;
  size_t n = queued;
  queue = spare;
  queued = 0;
  spare = out;
  lock.unlock();
  WriteOut(out, n);
  lock.lock();
  written += n;
  written_more.notify_all();
}

void GiveUpRole() {
  writing = false;
  written_more.notify_all();
}

// Whoever set the flag first has woken the gathering thread.
void Hurry() {
  if (hurry) return;
  hurry = true;
  gatherer_wake.notify_one();
}

// Holds the writer's role while several connections log at once: writes the queue, gathers for
// a while, and gives the role back once a gathering brought nothing.
void* GathererThread(void*) {
  std::unique_lock<std::mutex> lock(output_mutex);
  for (;;) {
    gatherer_wake.wait(lock, [] { return gatherer_has_role; });
    while (queued > 0) {
      WriteQueue(lock);
      gatherer_wake.wait_for(lock, kGatherTime, [] { return hurry; });
      hurry = false;
    }
    gatherer_has_role = false;
    GiveUpRole();
  }
}

// Called by the thread that has just written its own lines while holding the role: hands the role
// to the gathering thread when other threads queued lines meanwhile, or gives it up.
void PassRoleOn(std::unique_lock<std::mutex>& lock) {
  if (queued == 0) {
    GiveUpRole();
    return;
  }
  if (gatherer == Gatherer::kRunning) {
    gatherer_has_role = true;
    gatherer_wake.notify_one();
    return;
  }
  while (queued > 0) WriteQueue(lock);
  GiveUpRole();
  if (gatherer != Gatherer::kNotStarted) return;
  gatherer = Gatherer::kStarting;
  lock.unlock();
  bool started = StartDetachedThread(GathererThread, nullptr) == 0;
  lock.lock();
  // Without it, the threads that log go on writing what others queue themselves.
  gatherer = started ? Gatherer::kRunning : Gatherer::kFailed;
}

// Hands n bytes of whole lines over: writes them now when no other thread writes, else queues
// them for the thread that does.
void HandOver(const char* data, size_t n) {
  std::unique_lock<std::mutex> lock(output_mutex);
  while (writing) {
    if (queued + n <= kQueueCapacity) {
      memcpy(queue + queued, data, n);
      queued += n;
      handed += n;
      batch.handed_to = handed;
      if (queued > kQueueCapacity / 2) Hurry();
      return;
    }
    Hurry();
    written_more.wait(lock);
  }
  writing = true;
  handed += n;
  batch.handed_to = handed;
  lock.unlock();
  WriteOut(data, n);
  lock.lock();
  written += n;
  written_more.notify_all();
  PassRoleOn(lock);
}

// Waits until everything this thread handed over is written, so that what it prints straight to
// stdout next comes after it.
void WaitUntilWritten() {
  std::unique_lock<std::mutex> lock(output_mutex);
  if (written >= batch.handed_to) return;
  Hurry();
  written_more.wait(lock, [] { return written >= batch.handed_to; });
}

// A process that exits writes what its threads handed over first, as stdio does with its own
// buffer; a writer that cannot get rid of it within a second is not waited for any longer.
void WriteHandedAtExit() {
  std::unique_lock<std::mutex> lock(output_mutex);
  Hurry();
  written_more.wait_for(lock, std::chrono::seconds(1), [] { return written >= handed; });
}

[[maybe_unused]] const int write_handed_at_exit = atexit(WriteHandedAtExit);

// Room for n more bytes in the open batch, handing it over first when needed; null when no batch
// is open or n can never fit.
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
      WaitUntilWritten();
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
  HandOver(batch.data, batch.used);
  batch.used = 0;
}

void LogBatchEnd() {
  LogBatchFlush();
  WaitUntilWritten();
  batch = Batch();
}

void LogHexDump(const uint8_t* data, int size) {
  constexpr size_t kEntryMax = 16;  // "[1999]=0xFF, " and room to spare
  size_t need = static_cast<size_t>(size) * kEntryMax + 1;
  char* out = Reserve(need);
  if (out == nullptr) {
    // No batch open, or a dump larger than it: one line under the stream lock all the same,
    // after the lines this thread handed over.
    WaitUntilWritten();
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
