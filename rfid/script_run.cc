#include "script_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "log.h"

extern char** environ;

namespace {

ScriptRunner script_runner = nullptr;
std::atomic<bool> use_pidfd{true};

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A descriptor that polls readable once pid has ended (close-on-exec by nature); -1 on kernels
// before 5.3, which are then polled for the end.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  if (use_pidfd) return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
  (void)pid;
  return -1;
}

// True once the script has ended. It is not reaped here: while it stays a zombie its pid, which
// is also its group's id, cannot be given to another process, so killing the group stays safe.
// ECHILD: rfidd was started with SIGCHLD ignored, and the kernel reaped the script at its end.
bool HasEnded(const ScriptRun* run) {
  siginfo_t info;
  info.si_pid = 0;
  if (waitid(P_PID, static_cast<id_t>(run->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid != 0;
}

// Waits until the script has ended or the monotonic clock reaches until_ms.
bool WaitForEnd(const ScriptRun* run, int64_t until_ms) {
  useconds_t step_us = 500;
  for (;;) {
    if (HasEnded(run)) return true;
    int64_t left = until_ms - NowMs();
    if (left <= 0) return false;
    if (run->pidfd >= 0) {
      struct pollfd p = {run->pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    } else {
      usleep(static_cast<useconds_t>(std::min<int64_t>(step_us, left * 1000)));
      step_us = std::min<useconds_t>(step_us * 2, 10000);
    }
  }
}

void Reap(ScriptRun* run) {
  while (waitpid(run->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (run->pidfd >= 0) close(run->pidfd);
  run->pidfd = -1;
  run->pid = -1;
}

void KillGroup(const ScriptRun* run) {
  kill(-run->pid, SIGTERM);
  WaitForEnd(run, NowMs() + kScriptKillGraceMs);
  // Also what the script left behind in the background.
  kill(-run->pid, SIGKILL);
}

ScriptEnd RunScriptForReal(const char* cmd, int deadline_ms) {
  ScriptRun run;
  if (!StartScript(cmd, false, deadline_ms, &run)) return kScriptNotStarted;
  return FinishScript(&run);
}

}  // namespace

bool StartScript(const char* cmd, bool capture_output, int deadline_ms, ScriptRun* run) {
  *run = ScriptRun();
  run->cmd = cmd;
  run->deadline_ms = deadline_ms;
  run->deadline_at = NowMs() + deadline_ms;
  int out[2] = {-1, -1};
  if (capture_output && pipe2(out, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture_output) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own group, so that the deadline reaches its children too; nothing blocked, and the
  // signals it is ended by, or told of a closed output by, in their default action.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(cmd),
                  nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (capture_output) close(out[1]);
  if (rc != 0) {
    if (capture_output) close(out[0]);
    return false;
  }
  run->pid = pid;
  run->pidfd = OpenPidFd(pid);
  run->output = capture_output ? out[0] : -1;
  run->answered = !capture_output;
  return true;
}

void ReadFirstLine(ScriptRun* run, char* line, int size) {
  int used = 0;
  while (run->output >= 0 && used < size - 1) {
    int64_t left = run->deadline_at - NowMs();
    if (left <= 0) break;
    struct pollfd p = {run->output, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = read(run->output, line + used, static_cast<size_t>(size - 1 - used));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of the output ends the line, as for fgets.
      run->answered = true;
      break;
    }
    const char* newline =
        static_cast<const char*>(memchr(line + used, '\n', static_cast<size_t>(n)));
    if (newline != nullptr) {
      used = static_cast<int>(newline - line) + 1;
      run->answered = true;
      break;
    }
    used += static_cast<int>(n);
  }
  if (used == size - 1) run->answered = true;
  line[used] = 0;
}

ScriptEnd FinishScript(ScriptRun* run) {
  // What the script writes after its first line goes nowhere, as after pclose.
  bool captured = run->output >= 0;
  if (captured) close(run->output);
  run->output = -1;
  bool in_time = run->answered && WaitForEnd(run, run->deadline_at);
  if (!in_time) {
    KillGroup(run);
    LogPrintf("rfid script did not %s within %g s, killed: %s\n",
              captured ? "answer and end" : "end", run->deadline_ms / 1000.0, run->cmd);
  }
  Reap(run);
  return in_time ? kScriptEnded : kScriptKilled;
}

ScriptEnd RunScript(const char* cmd, int deadline_ms) {
  return script_runner != nullptr ? script_runner(cmd, deadline_ms)
                                  : RunScriptForReal(cmd, deadline_ms);
}

void SetScriptRunnerForTest(ScriptRunner runner) {
  script_runner = runner;
}

void SetPidFdForTest(bool use) {
  use_pidfd = use;
}
