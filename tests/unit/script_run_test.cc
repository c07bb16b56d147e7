// Device scripts under a deadline: what a run gives for each way a script can behave, how long it
// takes, and that nothing of a killed script is left. Each case runs with the kernel telling the
// script's end (pidfd) and with the end polled for, as on kernels without pidfd_open.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "script_run.h"
#include "wait.h"

namespace {

constexpr int kDeadlineMs = 300;

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// True while a process of the group lives. Killed children that nobody has reaped yet (their
// parent gone, and this machine's init may not reap) do not count.
bool GroupLive(pid_t group) {
  bool live = false;
  DIR* proc = opendir("/proc");
  while (struct dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || !std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    live |= pgrp == group && state != 'Z';
  }
  if (proc != nullptr) closedir(proc);
  return live;
}

// True when no live process of the group is left within a second.
bool GroupGone(pid_t group) {
  return WaitUntil([group] { return !GroupLive(group); }, 1000);
}

struct AnswerCase {
  const char* name;
  const char* script;
  int size;          // of the line buffer
  std::string line;  // what ReadFirstLine gives
  ScriptEnd end;
  bool takes_deadline;  // ends at the deadline (killed), not at once
};
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class ScriptAnswer : public ::testing::TestWithParam<std::tuple<AnswerCase, bool>> {
 protected:
  void SetUp() override { SetPidFdForTest(std::get<1>(GetParam())); }
  void TearDown() override { SetPidFdForTest(true); }
};

TEST_P(ScriptAnswer, FirstLineAndEnd) {
  const AnswerCase& c = std::get<0>(GetParam());
  ScriptRun run;
  int64_t start = NowMs();
  ASSERT_TRUE(StartScript(c.script, true, kDeadlineMs, &run));
  const pid_t group = run.pid;
  char line[256];
  ReadFirstLine(&run, line, c.size);
  testing::internal::CaptureStdout();
  ScriptEnd end = FinishScript(&run);
  std::string log = testing::internal::GetCapturedStdout();
  int64_t took = NowMs() - start;

  EXPECT_EQ(line, c.line);
  EXPECT_EQ(end, c.end);
  if (c.takes_deadline) {
    EXPECT_GE(took, kDeadlineMs);
    EXPECT_LT(took, kDeadlineMs + kScriptKillGraceMs + 2000);
  } else {
    EXPECT_LT(took, kDeadlineMs);
  }
  if (c.end == kScriptKilled) {
    EXPECT_EQ(log, std::string("rfid script did not answer and end within 0.3 s, killed: ") +
                       c.script + "\n");
    // The background children went with it.
    EXPECT_TRUE(GroupGone(group));
  } else {
    EXPECT_EQ(log, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptAnswer,
    ::testing::Combine(
        ::testing::Values(
            AnswerCase{"Line", "echo OK; echo more", 256, "OK\n", kScriptEnded, false},
            AnswerCase{"EndOfOutputEndsTheLine", "printf 17:x", 256, "17:x", kScriptEnded, false},
            AnswerCase{"Nothing", "exit 3", 256, "", kScriptEnded, false},
            AnswerCase{"CutAtTheBufferSize", "echo 0123456789", 5, "0123", kScriptEnded, false},
            // Answered, but still running at the deadline: no answer.
            AnswerCase{"HangsAfterItsLine", "echo OK; sleep 30", 256, "OK\n", kScriptKilled, true},
            AnswerCase{"Hangs", "sleep 30", 256, "", kScriptKilled, true},
            // Ended, but a child holds the output open: the line never completes.
            AnswerCase{"BackgroundChildHoldsTheOutput", "printf OK; sleep 30 &", 256, "OK",
                       kScriptKilled, true},
            AnswerCase{"IgnoresSigterm", "trap '' TERM; sleep 30", 256, "", kScriptKilled, true},
            // The line is whole; what the child does afterwards is its own business.
            AnswerCase{"AnswersThenLeavesAChild", "echo OK; sleep 1 &", 256, "OK\n", kScriptEnded,
                       false}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<AnswerCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_PidFd" : "_Polled");
    });

class ScriptWithoutOutput : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { SetPidFdForTest(GetParam()); }
  void TearDown() override { SetPidFdForTest(true); }
};

TEST_P(ScriptWithoutOutput, EndsOrIsKilledAtTheDeadline) {
  int64_t start = NowMs();
  EXPECT_EQ(RunScript("exit 1", kDeadlineMs), kScriptEnded);
  EXPECT_LT(NowMs() - start, kDeadlineMs);

  // A child left in the background does not hold up a script whose output is not read.
  start = NowMs();
  EXPECT_EQ(RunScript("sleep 1 &", kDeadlineMs), kScriptEnded);
  EXPECT_LT(NowMs() - start, kDeadlineMs);

  start = NowMs();
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunScript("sleep 30", kDeadlineMs), kScriptKilled);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rfid script did not end within 0.3 s, killed: sleep 30\n");
  EXPECT_GE(NowMs() - start, kDeadlineMs);
  EXPECT_LT(NowMs() - start, kDeadlineMs + 2000);
}

INSTANTIATE_TEST_SUITE_P(EndNotice, ScriptWithoutOutput, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "PidFd" : "Polled");
                         });

// Started by a parent that ignores SIGCHLD, rfidd inherits that, and the kernel reaps its scripts
// itself: a script's end must still be seen as one, not as a hang.
TEST(ScriptEndSeen, AlsoWhenSigchldIsIgnored) {
  struct sigaction ignore = {}, old;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &old);
  int64_t start = NowMs();
  ScriptEnd end = RunScript("exit 0", kDeadlineMs);
  int64_t took = NowMs() - start;
  sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(end, kScriptEnded);
  EXPECT_LT(took, kDeadlineMs);
}

// A script killed past its deadline gets SIGTERM first: one that tidies up on it (as the sample
// gpio_pulse.sh puts its line back to inactive) does so before the group is killed.
TEST(ScriptKill, TermComesFirstAndItsTrapRuns) {
  char path[] = "/tmp/script_run_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string cmd = std::string("trap 'echo tidied > ") + path + "; exit 1' TERM; sleep 30 & wait";
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunScript(cmd.c_str(), kDeadlineMs), kScriptKilled);
  testing::internal::GetCapturedStdout();
  FILE* f = fopen(path, "r");
  ASSERT_NE(f, nullptr);
  char text[32] = {};
  EXPECT_NE(fgets(text, sizeof text, f), nullptr);
  fclose(f);
  unlink(path);
  EXPECT_STREQ(text, "tidied\n");
}

}  // namespace
