// Threads started through small_stack.h get a small stack (not the default 8 MiB) and the detach
// state asked for.
#include "small_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "wait.h"

namespace {

// What the started thread finds out about itself.
struct Seen {
  std::atomic<bool> done{false};
  size_t stack_size = 0;
  int detach_state = -1;
};

void* Report(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &seen->stack_size);
    pthread_attr_getdetachstate(&attr, &seen->detach_state);
    pthread_attr_destroy(&attr);
  }
  seen->done.store(true);
  return nullptr;
}

TEST(SmallStack, BothStartsGiveASmallStackAndTheirDetachState) {
  // The sanitizer builds' stacks are larger, but still far from the default.
  constexpr size_t kMost = 1024 * 1024;

  Seen joined;
  pthread_t thread;
  ASSERT_EQ(StartSmallStackThread(&thread, Report, &joined), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_LE(joined.stack_size, kMost);
  EXPECT_GT(joined.stack_size, 0u);
  EXPECT_EQ(joined.detach_state, PTHREAD_CREATE_JOINABLE);

  Seen detached;
  ASSERT_EQ(StartDetachedThread(Report, &detached), 0);
  ASSERT_TRUE(WaitUntil([&] { return detached.done.load(); }, 5000)) << "the thread never ran";
  EXPECT_LE(detached.stack_size, kMost);
  EXPECT_GT(detached.stack_size, 0u);
  EXPECT_EQ(detached.detach_state, PTHREAD_CREATE_DETACHED);
}

}  // namespace
