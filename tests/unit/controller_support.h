// A connection to the command protocol without TCP: one end of a UNIX socket pair is the
// daemon's side, the other the client's. Chunks go in exactly as one receive would hand them
// over, in a zeroed 2000-byte buffer.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "protocol.h"
#include "relay.h"
#include "script_run.h"
#include "test_support.h"

// A request frame with the given address, command and data bytes, and valid check bytes.
inline Bytes Request(uint8_t address, uint8_t command, const Bytes& data = {}) {
  Bytes f(data.size() + 6, 0);
  f[0] = kFrameStart;
  f[1] = static_cast<uint8_t>(4 + data.size());
  f[2] = address;
  f[3] = command;
  std::copy(data.begin(), data.end(), f.begin() + 4);
  SetCheckBytes(f.data(), f.size());
  return f;
}

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class TestConnection {
 public:
  TestConnection() { ok_ = socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) == 0; }
  ~TestConnection() {
    if (!ok_) return;
    close(fds_[0]);
    close(fds_[1]);
  }
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool ok() const { return ok_; }

  void Deliver(const Bytes& chunk) {
    std::vector<uint8_t> buffer(2000, 0);
    memcpy(buffer.data(), chunk.data(), chunk.size());
    HandleControllerFrame(fds_[0], buffer.data(), static_cast<int>(chunk.size()));
  }

  // Everything the daemon has sent so far and the client has not read yet. A send on a
  // socket pair has landed in the peer's buffer by the time it returns, so nothing is late.
  Bytes TakeReplies() {
    Bytes out;
    uint8_t buf[512];
    for (;;) {
      ssize_t n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
};

// Records the scripts the daemon runs instead of running them.
class ScriptRecorder {
 public:
  static ScriptEnd Run(const char* cmd, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.emplace_back(cmd);
    return kScriptEnded;
  }
  static void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  static std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  static inline std::mutex mutex_;
  static inline std::vector<std::string> calls_;
};

// The relay script runs on a thread of its own: waits until that run is over (at most 5 s).
inline bool WaitRelayIdle() {
  for (int i = 0; i < 5000 && RelayRunning(); ++i) usleep(1000);
  return !RelayRunning();
}
