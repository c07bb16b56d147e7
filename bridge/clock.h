// The bridge's one clock for deadlines and timings: monotonic, so a change of the wall clock
// never fires or holds back a poll.
#pragma once

#include <time.h>

#include <cstdint>

inline int64_t MonotonicUs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

inline int64_t MonotonicMs() {
  return MonotonicUs() / 1000;
}
