// The process's time zone (TZ) for the scope of a test, restored at its end.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

// POSIX rule strings ("CET-1CEST,M3.5.0,M10.5.0/3") need no zone files, so a test that uses
// them runs the same on a board without any.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_old_ = false;
  std::string old_;
};
