// The command protocol without a connection: chunks go in exactly as one receive would hand them
// over, in a zeroed receive buffer, and the reply the connection would send comes back as bytes.
#pragma once

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "command_server.h"
#include "protocol.h"
#include "relay.h"
#include "request_frames.h"
#include "script_run.h"
#include "test_support.h"
#include "wait.h"

inline Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Hands one chunk to the protocol; returns its reply, empty when it gives none.
inline Bytes Deliver(const Bytes& chunk) {
  std::vector<uint8_t> buffer(kReceiveBufferSize, 0);
  memcpy(buffer.data(), chunk.data(), chunk.size());
  ControllerReply reply = HandleControllerFrame(buffer.data(), static_cast<int>(chunk.size()));
  return Bytes(reply.bytes, reply.bytes + reply.size);
}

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
  return WaitUntil([] { return !RelayRunning(); }, 5000, std::chrono::milliseconds(1));
}
