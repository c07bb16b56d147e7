// Waiting in tests: a plain pause, and a condition polled until it holds or time runs out.
#pragma once

#include <chrono>
#include <functional>

void SleepMs(int ms);

// Asks cond every `every` until it holds (true) or timeout_ms have passed (false).
bool WaitUntil(const std::function<bool()>& cond, int timeout_ms,
               std::chrono::microseconds every = std::chrono::milliseconds(5));
