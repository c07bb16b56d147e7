/*
 * Starts a tool as a child process with its three standard streams on pipes, feeds its input and
 * collects its output, with every wait bounded by a deadline. Spawn fills the ToolProcess fields.
 * Pump then reads whatever arrives on either output pipe into out_text or err_text, and
 * WaitForOutput, NextLine and FinishTool each loop on it until their condition holds or their
 * deadline passes. FinishTool closes the input, reaps the child (killing it if it is late), drains
 * the pipes and checks standard error for sanitizer reports. The destructor kills and reaps a
 * child that was never finished.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "sandbox.h"

extern char** environ;

namespace tools {
namespace {

using sandbox::NowMs;

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Reads what the child wrote within wait_ms (0: only what is there now). False once both output
// pipes are at their end.
bool Pump(ToolProcess* p, int wait_ms) {
  // A closed pipe is -1 here, and poll ignores negative descriptors, so one pipe can keep being
  // read after the other has ended.
  struct pollfd fds[2] = {{p->out, POLLIN, 0}, {p->err, POLLIN, 0}};
  if (p->out < 0 && p->err < 0) return false;
  int r = poll(fds, 2, wait_ms);
  // A timeout or an interrupted poll still counts as open, so callers go round again and check
  // their own deadline.
  if (r <= 0) return true;
  int* ends[2] = {&p->out, &p->err};
  std::string* texts[2] = {&p->out_text, &p->err_text};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      texts[i]->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      CloseFd(ends[i]);
    }
  }
  return true;
}

}  // namespace

// The kill is followed by a blocking waitpid, so the child is reaped and no zombie stays behind.
ToolProcess::~ToolProcess() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  CloseFd(&in);
  CloseFd(&out);
  CloseFd(&err);
}

namespace {

// words: the command, with the emulator first where the program needs one.
bool Spawn(ToolProcess* p, std::vector<std::string> words, const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps every pipe end out of this child and any later one; only the three dup2 copies
  // reach the child, since dup2 clears that flag on the new descriptor.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // words is taken by value, so the arguments are appended to a copy. argv points into its
  // strings, so it must outlive posix_spawnp.
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int r = posix_spawnp(&p->pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so end of file on out and err comes once the child and
  // anything it started have closed them.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  p->in = in[1];
  p->out = out[0];
  p->err = err[0];
  if (r != 0) {
    p->pid = -1;
    CloseFd(&p->in);
    CloseFd(&p->out);
    CloseFd(&p->err);
    return false;
  }
  // A child that ends early must not kill the test with SIGPIPE when input is sent to it.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

}  // namespace

bool StartTool(ToolProcess* p, const std::string& program, const std::vector<std::string>& args) {
  return Spawn(p, sandbox::ProgramCommand(program), args);
}

bool StartHostTool(ToolProcess* p, const std::string& program,
                   const std::vector<std::string>& args) {
  return Spawn(p, {program}, args);
}

void SendInput(ToolProcess* p, const std::string& text) {
  size_t done = 0;
  // write may take only part of the text, so the loop resumes at done. Any error but EINTR gives
  // up, for example EPIPE once the child has gone, since SIGPIPE is ignored.
  while (p->in >= 0 && done < text.size()) {
    ssize_t n = write(p->in, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    done += static_cast<size_t>(n);
  }
}

void CloseInput(ToolProcess* p) {
  CloseFd(&p->in);
}

bool WaitForOutput(ToolProcess* p, const std::string& text, int timeout_ms) {
  // One absolute deadline, so repeated Pumps share timeout_ms rather than each getting it afresh.
  int64_t end = NowMs() + timeout_ms;
  while (p->out_text.find(text) == std::string::npos) {
    int64_t left = end - NowMs();
    if (left <= 0 || !Pump(p, static_cast<int>(left))) {
      return p->out_text.find(text) != std::string::npos;
    }
  }
  return true;
}

bool NextLine(ToolProcess* p, std::string* line, int timeout_ms) {
  int64_t end = NowMs() + timeout_ms;
  for (;;) {
    // lines_taken is where the unreturned output starts. With "ab\ncd" it returns "ab" and moves
    // to 3; "cd" is never returned until a newline follows.
    size_t nl = p->out_text.find('\n', p->lines_taken);
    if (nl != std::string::npos) {
      *line = p->out_text.substr(p->lines_taken, nl - p->lines_taken);
      p->lines_taken = nl + 1;
      return true;
    }
    int64_t left = end - NowMs();
    if (left <= 0 || !Pump(p, static_cast<int>(left))) return false;
  }
}

ToolResult FinishTool(ToolProcess* p, int timeout_ms) {
  ToolResult result;
  CloseInput(p);
  int64_t end = NowMs() + timeout_ms;
  int status = 0;
  bool reaped = false;
  while (p->pid > 0 && !reaped) {
    // The 10 ms Pump both paces the WNOHANG polling and keeps the pipes emptied, so a child
    // blocked on a full pipe can still exit.
    Pump(p, 10);
    pid_t r = waitpid(p->pid, &status, WNOHANG);
    if (r == p->pid) reaped = true;
    if (!reaped && NowMs() > end) {
      ADD_FAILURE() << "the tool did not end within " << timeout_ms << " ms; killed";
      kill(p->pid, SIGKILL);
      waitpid(p->pid, &status, 0);
      reaped = true;
    }
  }
  // Whatever the child left in its pipes; a grandchild holding them is not waited for long.
  int64_t drain_end = NowMs() + 2000;
  while (Pump(p, 50) && NowMs() < drain_end) {
  }
  CloseFd(&p->out);
  CloseFd(&p->err);
  // A child that was never started, was killed or ended by a signal keeps status -1.
  if (p->pid > 0 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  p->pid = -1;
  result.out = p->out_text;
  result.err = p->err_text;
  ExpectNoSanitizerReport(result.err);
  return result;
}

namespace {

ToolResult Run(bool host, const std::string& program, const std::vector<std::string>& args,
               const std::string& input, int timeout_ms) {
  ToolProcess p;
  if (!(host ? StartHostTool(&p, program, args) : StartTool(&p, program, args))) {
    ADD_FAILURE() << "cannot start " << program;
    // The default ToolResult, status -1 with no output, after the failure is recorded.
    return {};
  }
  SendInput(&p, input);
  return FinishTool(&p, timeout_ms);
}

}  // namespace

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input, int timeout_ms) {
  return Run(false, program, args, input, timeout_ms);
}

ToolResult RunHostTool(const std::string& program, const std::vector<std::string>& args,
                       const std::string& input, int timeout_ms) {
  return Run(true, program, args, input, timeout_ms);
}

void ExpectNoSanitizerReport(const std::string& err) {
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "WARNING: ThreadSanitizer"}) {
    EXPECT_EQ(err.find(marker), std::string::npos) << err;
  }
}

}  // namespace tools
