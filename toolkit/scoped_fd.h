// A descriptor closed when it goes out of scope, for the engines' start paths with several exits.
#pragma once

#include <unistd.h>

namespace kvgui {

struct ScopedFd {
  int fd = -1;
  explicit ScopedFd(int f = -1) : fd(f) {}
  ~ScopedFd() {
    if (fd >= 0) close(fd);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  // Hands the descriptor over to long-lived state.
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace kvgui
