// The door relay, pulsed by the device's relay.sh. The script runs in the background, at most one
// run at a time: a pulse under way already serves a command that comes meanwhile, and a flood of
// commands cannot start a process each.
#pragma once

enum RelayStart { kRelayStarted, kRelayBusy, kRelayFailed };

// Starts relay.sh on a thread of its own (which waits for it, at most kRelayScriptDeadlineMs)
// unless a run is under way. kRelayFailed when no thread could be made; that is logged.
RelayStart PulseRelay();

// True while a relay.sh run is under way.
bool RelayRunning();
