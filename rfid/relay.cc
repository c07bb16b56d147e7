/*
 * An atomic flag claimed by exchange allows at most one relay.sh run; the detached thread clears
 * it once RunScript returns, whether the script ended or was killed.
 */
#include "relay.h"

#include <atomic>
#include <cstring>

#include "device_files.h"
#include "log.h"
#include "script_run.h"
#include "small_stack.h"

namespace {

std::atomic<bool> relay_running{false};

void* RelayThread(void*) {
  RunScript(DeviceFiles().relay_script, kRelayScriptDeadlineMs);
  relay_running = false;
  return nullptr;
}

}  // namespace

RelayStart PulseRelay() {
  if (relay_running.exchange(true)) return kRelayBusy;
  int rc = StartDetachedThread(RelayThread, nullptr);
  if (rc != 0) {
    // The flag must be cleared here, or no later command could ever pulse the relay.
    relay_running = false;
    char reason[128];
    LogPrintf("rfid relay.sh not started: could not create thread: %s\n",
              strerror_r(rc, reason, sizeof reason));
    return kRelayFailed;
  }
  return kRelayStarted;
}

bool RelayRunning() {
  return relay_running;
}
