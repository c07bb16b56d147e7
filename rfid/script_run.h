// Device scripts run through /bin/sh, each in a process group of its own and with a deadline, so
// that a script that hangs, or leaves a background child holding its output, cannot hold up the
// reader, the event lock or the relay for longer than that.
#pragma once

#include <sys/types.h>

#include <cstdint>

// How long the reader's scripts (control check, card check, short notice) get to give their
// first line, where one is read, and end.
constexpr int kScriptDeadlineMs = 3000;
// relay.sh holds the door open for its pulse time, which gpio.conf allows up to 60 s: killing it
// in the middle of a pulse could leave the door unlocked.
constexpr int kRelayScriptDeadlineMs = 65000;
// A script past its deadline gets SIGTERM, and this long to put things back (a GPIO line to
// inactive), before its whole group gets SIGKILL.
constexpr int kScriptKillGraceMs = 1000;

enum ScriptEnd { kScriptEnded, kScriptKilled, kScriptNotStarted };

// One started script. Only the functions below touch it.
struct ScriptRun {
  const char* cmd = nullptr;
  pid_t pid = -1;
  int pidfd = -1;           // readable once the script has ended; -1 where the kernel has none
  int output = -1;          // read end of the script's standard output, when it is read
  bool answered = true;     // its first line is complete (always so when the output is not read)
  int deadline_ms = 0;      // as given
  int64_t deadline_at = 0;  // on the monotonic clock, in ms
};

// Starts "/bin/sh -c cmd" in a new process group. With capture_output its standard output is a
// pipe that ReadFirstLine reads; otherwise it is ours. False when it cannot be started.
bool StartScript(const char* cmd, bool capture_output, int deadline_ms, ScriptRun* run);

// Reads the first line of the output the way fgets(line, size) does: up to and including the
// first newline, to the end of the output, or size - 1 bytes. Stops at the deadline; line holds
// what came by then.
void ReadFirstLine(ScriptRun* run, char* line, int size);

// Closes the output and waits for the script to end. When by its deadline it has not given its
// first line (where read) and ended, its group is killed and "rfid script ..., killed: CMD" is
// logged. Returns kScriptEnded or kScriptKilled.
ScriptEnd FinishScript(ScriptRun* run);

// StartScript without output, then FinishScript: for fire-and-forget scripts (short notice,
// relay). Tests may put another runner in its place.
ScriptEnd RunScript(const char* cmd, int deadline_ms);

using ScriptRunner = ScriptEnd (*)(const char* cmd, int deadline_ms);
// Installs another runner for RunScript; nullptr puts the real one back. Only while no other
// thread runs a script.
void SetScriptRunnerForTest(ScriptRunner runner);
// Makes the scripts' ends be polled for, as on kernels without pidfd_open (before 5.3).
void SetPidFdForTest(bool use);
