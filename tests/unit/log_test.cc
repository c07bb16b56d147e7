// rfidd's log: the lines of connections that log at the same time come out whole and, per
// connection, in order; handing lines over never waits for another connection's write; and what
// threads handed over is written when the process exits.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "command_server.h"
#include "log.h"
#include "sandbox.h"
#include "test_support.h"
#include "wait.h"

namespace {

// Standard output on fd while the object lives.
class StdoutOnto {
 public:
  explicit StdoutOnto(int fd) {
    fflush(stdout);
    saved_ = dup(1);
    dup2(fd, 1);
  }
  ~StdoutOnto() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  StdoutOnto(const StdoutOnto&) = delete;
  StdoutOnto& operator=(const StdoutOnto&) = delete;

 private:
  int saved_;
};

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Waits until the pipe behind read_fd holds capacity bytes: its writer is blocked.
bool WaitPipeFull(int read_fd, int capacity) {
  return WaitUntil(
      [&] {
        int held = 0;
        return ioctl(read_fd, FIONREAD, &held) == 0 && held >= capacity;
      },
      10000, std::chrono::milliseconds(1));
}

// Eight connections log request after request, each in its own batch as a connection thread
// does; every hundredth chunk fills the receive buffer, so that batches as large as the daemon's
// also meet a full queue.
TEST(Log, ConnectionsLoggingAtOnceKeepTheirLinesWholeAndInOrder) {
  constexpr int kConnections = 8;
  constexpr int kRequests = 400;
  // Chunk r of connection c, with c and r in its bytes 2 to 4.
  auto chunk = [](int c, int r) {
    Bytes b(r % 100 == 99 ? kReceiveBufferSize : 6, 0);
    b[0] = 0x7E;
    b[1] = 0x04;
    b[2] = static_cast<uint8_t>(c);
    b[3] = static_cast<uint8_t>(r >> 8);
    b[4] = static_cast<uint8_t>(r);
    return b;
  };
  testing::internal::CaptureStdout();
  std::vector<std::thread> connections;
  for (int c = 0; c < kConnections; ++c) {
    connections.emplace_back([c, &chunk] {
      std::vector<char> batch(kReceiveBufferSize * 16 + 2048);
      LogBatchBegin(batch.data(), batch.size());
      for (int r = 0; r < kRequests; ++r) {
        Bytes b = chunk(c, r);
        LogHexDump(b.data(), static_cast<int>(b.size()));
        LogPrintf("connection %d request %d\n", c, r);
        LogBatchFlush();
      }
      LogBatchEnd();
      // Straight to stdout, as "Client disconnected" is: it must come after the lines above.
      printf("connection %d done\n", c);
    });
  }
  for (std::thread& t : connections) t.join();
  const std::string out = testing::internal::GetCapturedStdout();

  std::map<int, std::vector<std::string>> got;
  int strays = 0;
  for (const std::string& line : sandbox::SplitLines(out)) {
    int c = -1;
    if (line.rfind("[0]=0x7E, [1]=0x04, [2]=0x", 0) == 0) {
      c = std::stoi(line.substr(26, 2), nullptr, 16);
    } else if (sscanf(line.c_str(), "connection %d ", &c) != 1) {
      c = -1;
    }
    if (c < 0 || c >= kConnections) {
      if (++strays <= 3) ADD_FAILURE() << "a line of no connection: " << line.substr(0, 120);
      continue;
    }
    got[c].push_back(line);
  }
  for (int c = 0; c < kConnections; ++c) {
    std::vector<std::string> want;
    for (int r = 0; r < kRequests; ++r) {
      want.push_back(LogDumpLine(chunk(c, r)));
      want.push_back("connection " + std::to_string(c) + " request " + std::to_string(r));
    }
    want.push_back("connection " + std::to_string(c) + " done");
    EXPECT_EQ(sandbox::FirstDifference(got[c], want), "") << "connection " << c;
  }
}

// One connection's lines are stuck in a write to a pipe nobody reads yet. Another connection
// hands its lines over all the same and goes on to its reply; only its LogBatchEnd, after which
// it prints straight to stdout, waits until its lines are out.
TEST(Log, HandingOverDoesNotWaitForAnotherConnectionsWrite) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int capacity = fcntl(fds[0], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  std::string stuck_lines;
  for (int i = 0; stuck_lines.size() < 2u * static_cast<size_t>(capacity); ++i)
    stuck_lines += "stuck line " + std::to_string(i) + "\n";
  std::vector<char> stuck_batch(stuck_lines.size() + 1);

  std::atomic<bool> handed{false}, ended{false};
  bool pipe_full = false, handed_while_stuck = false, ended_while_stuck = true;
  std::string out;
  std::thread reader;
  {
    StdoutOnto onto(fds[1]);
    std::thread stuck([&] {
      LogBatchBegin(stuck_batch.data(), stuck_batch.size());
      LogPrintf("%s", stuck_lines.c_str());
      LogBatchEnd();
    });
    pipe_full = WaitPipeFull(fds[0], capacity);
    std::thread behind([&] {
      char batch[128];
      LogBatchBegin(batch, sizeof batch);
      LogPuts("behind 1");
      LogBatchFlush();
      handed = true;
      LogPuts("behind 2");
      LogBatchEnd();
      ended = true;
    });
    WaitUntil([&] { return handed.load(); }, 2000, std::chrono::milliseconds(1));
    handed_while_stuck = handed;
    ended_while_stuck = ended;
    reader = std::thread([&] { out = ReadToEnd(fds[0]); });
    stuck.join();
    behind.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);

  ASSERT_TRUE(pipe_full) << "the first connection's write never filled the pipe";
  EXPECT_TRUE(handed_while_stuck) << "handing lines over waited for the other connection's write";
  EXPECT_FALSE(ended_while_stuck) << "LogBatchEnd returned before its lines were written";
  EXPECT_EQ(sandbox::FirstDifference(sandbox::SplitLines(out),
                                     sandbox::SplitLines(stuck_lines + "behind 1\nbehind 2\n")),
            "");
}

// log_exit_probe: one thread stuck in a write to a full pipe, another thread's line handed over
// behind it, then exit. The line must not be lost with the process.
TEST(Log, ExitWritesWhatThreadsHandedOver) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int capacity = fcntl(fds[0], F_GETPIPE_SZ);
  std::vector<std::string> command = sandbox::ProgramCommand(LOG_EXIT_PROBE_PATH);
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], 1);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(fds[1]);
  bool pipe_full = WaitPipeFull(fds[0], capacity);
  // Time for the probe to queue its line and reach exit; it waits for its writes well beyond this.
  SleepMs(300);
  std::string out = ReadToEnd(fds[0]);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  EXPECT_TRUE(pipe_full) << "the probe's write never filled the pipe";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  std::string want;
  for (int i = 0; i < 10000; ++i) want += "stuck line " + std::to_string(i) + "\n";
  want += "queued line\n";
  EXPECT_EQ(sandbox::FirstDifference(sandbox::SplitLines(out), sandbox::SplitLines(want)), "");
}

}  // namespace
