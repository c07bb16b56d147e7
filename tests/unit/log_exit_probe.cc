// Started by log_test with its standard output on a pipe that the test leaves unread for a while:
// one thread's lines are stuck in a write to the full pipe, another thread hands a line over
// behind them, and then the process exits. Every line must still come out, in that order.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "log.h"
#include "thread_state.h"
#include "wait.h"

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // About 170 KB, far more than a pipe holds.
  constexpr int kStuckLines = 10000;
  static char stuck_batch[1 << 20];
  std::atomic<bool> writing{false};
  std::thread stuck([&] {
    LogBatchBegin(stuck_batch, sizeof stuck_batch);
    for (int i = 0; i < kStuckLines; ++i) LogPrintf("stuck line %d\n", i);
    writing = true;
    LogBatchFlush();
  });
  // Never joined: exit comes while its write still waits for the reader.
  stuck.detach();
  // Until the write has filled the pipe and blocks.
  const auto every = std::chrono::milliseconds(1);
  if (!WaitUntil([&] { return writing.load(); }, 10000, every) ||
      !WaitUntil([] { return !ThreadsWaitingIn(getpid(), "pipe_write").empty(); }, 10000, every)) {
    return 1;
  }
  std::thread queued([] {
    char batch[64];
    LogBatchBegin(batch, sizeof batch);
    LogPuts("queued line");
    LogBatchFlush();
  });
  queued.join();
  exit(0);
}
