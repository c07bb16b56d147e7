/*
 * A plain pause, and polling of a condition against the steady clock, so that changes to wall time
 * cannot shorten or stretch a wait.
 */
#include "wait.h"

#include <thread>

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool WaitUntil(const std::function<bool()>& cond, int timeout_ms, std::chrono::microseconds every) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    // cond is always asked at least once, so a zero timeout still succeeds when it already holds.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}
