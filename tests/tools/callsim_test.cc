// callsim, the stand-in for the call-control service: its options, its scenarios, its
// interactive commands, and the real panel against it. In the panel tests' namespace, whose /tmp
// is its own: callsim's default socket is there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "panel_fixture.h"
#include "pictures.h"
#include "sandbox.h"

using namespace panel_e2e;
using sandbox::CountOf;
using sandbox::FileExists;
using sandbox::ReadFile;
using sandbox::WriteFile;

namespace {

int callsim_binary = -1;
constexpr char kSimOut[] = "/mnt/callsim.out";
constexpr char kSimErr[] = "/mnt/callsim.err";
constexpr char kSimSocket[] = "/mnt/sim.sock";

struct Sim {
  pid_t pid = -1;
  int input = -1;  // its standard input, when asked for
};

bool StartSim(Sim* s, const std::vector<std::string>& args, bool with_input = false) {
  WriteFile(kSimOut, "");
  WriteFile(kSimErr, "");
  int in[2] = {-1, -1};
  if (with_input && pipe2(in, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int out = open(kSimOut, O_WRONLY | O_APPEND | O_CLOEXEC);
    int err = open(kSimErr, O_WRONLY | O_APPEND | O_CLOEXEC);
    int stdin_fd = with_input ? in[0] : open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(stdin_fd, 0);
    dup2(out, 1);
    dup2(err, 2);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    signal(SIGPIPE, SIG_DFL);
    std::vector<std::string> argv = {"callsim"};
    argv.insert(argv.end(), args.begin(), args.end());
    sandbox::ExecProgramFd(callsim_binary, argv);
    _exit(127);
  }
  if (with_input) {
    close(in[0]);
    s->input = in[1];
  }
  s->pid = pid;
  return true;
}

// Ends it with signal (0: waits for it to end by itself); its wait status, or -1.
int StopSim(Sim* s, int signal = SIGTERM) {
  if (s->pid <= 0) return -1;
  if (signal != 0) kill(s->pid, signal);
  if (s->input >= 0) close(s->input);
  s->input = -1;
  Panel p;
  p.pid = s->pid;
  s->pid = -1;
  return WaitExit(&p, 5000);
}

std::string SimOut() {
  return ReadFile(kSimOut);
}

bool WaitForSim(const std::string& text, int times = 1, int timeout_ms = 5000) {
  return WaitUntil([&] { return CountOf(SimOut(), text) >= times; }, timeout_ms,
                   std::chrono::milliseconds(2));
}

int ConnectTo(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The statuses of the next records, until count of them, the end of the connection (-2 in the
// list) or timeout_ms.
std::vector<int> StatusesFrom(int fd, size_t count, int timeout_ms = 5000) {
  std::vector<int> got;
  Bytes r(40);
  size_t have = 0;
  int64_t end = NowMs() + timeout_ms;
  while (got.size() < count) {
    int64_t left = end - NowMs();
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1) break;
    ssize_t n = read(fd, r.data() + have, r.size() - have);
    if (n <= 0) {
      got.push_back(-2);
      break;
    }
    have += static_cast<size_t>(n);
    if (have < r.size()) continue;
    have = 0;
    int32_t cmd, status;
    memcpy(&cmd, r.data(), 4);
    memcpy(&status, r.data() + 36, 4);
    got.push_back(cmd == 3 ? status : 100 + cmd);
  }
  return got;
}

using Statuses = std::vector<int>;

class CallsimTest : public PanelTest {
 protected:
  void TearDown() override {
    if (sim_.pid > 0) StopSim(&sim_, SIGKILL);
    PanelTest::TearDown();
  }
  void StartListening(const std::vector<std::string>& args, bool with_input = false) {
    ASSERT_TRUE(StartSim(&sim_, args, with_input));
    ASSERT_TRUE(WaitForSim("listening on")) << ReadFile(kSimErr);
  }
  Sim sim_;
};

TEST_F(CallsimTest, UsageAndWrongOptions) {
  WriteFile("/mnt/not-a-socket", "keep me");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // in standard output
    const char* err;  // in standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: callsim", ""},
      {{"-h", "--drop"}, 0, "--no-answer NUMBER", ""},
      {{"--bogus"}, 2, "", "--help"},
      {{"--ring-ms", "soon"}, 2, "", "soon"},
      {{"--call-ms", "-5"}, 2, "", "-5"},
      {{"stray"}, 2, "", "stray"},
      {{"--socket", "/mnt/not-a-socket"}, 1, "", "not a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ASSERT_TRUE(StartSim(&sim_, c.args));
    int status = StopSim(&sim_, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    std::string out = SimOut();
    std::string err = ReadFile(kSimErr);
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (c.status == 0) {
      for (const char* option : {"--socket", "--ring-ms", "--call-ms", "--no-answer", "--drop",
                                 "--interactive", "ring, incall, noanswer, idle"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option;
      }
    } else {
      EXPECT_EQ(out, "");
    }
  }
  EXPECT_EQ(ReadFile("/mnt/not-a-socket"), "keep me");
  EXPECT_FALSE(FileExists(kServicePath));
}

// The default scenario (shortened), numbers that never answer, hang-up, records in pieces and
// ones it does not know; then SIGTERM ends it and removes its socket.
TEST_F(CallsimTest, Scenarios) {
  StartListening({"--socket", kSimSocket, "--ring-ms", "100", "--call-ms", "150", "--no-answer",
                  "9*", "--no-answer", "4711"});
  int fd = ConnectTo(kSimSocket);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* number;
    Statuses statuses;
  } cases[] = {
      {"123", {1, 2, 0}},
      {"912", {1, 3}},
      {"4711", {1, 3}},
      {"47", {1, 2, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    ASSERT_TRUE(sandbox::WriteAll(fd, Record(1, c.number)));
    EXPECT_EQ(StatusesFrom(fd, c.statuses.size()), c.statuses);
    EXPECT_EQ(StatusesFrom(fd, 1, 300), Statuses{}) << "more after the call";
  }
  // Hung up while ringing: idle at once, and the call is over.
  Bytes dial = Record(1, "55");
  ASSERT_TRUE(sandbox::WriteAll(fd, Bytes(dial.begin(), dial.begin() + 10)));
  SleepMs(20);
  ASSERT_TRUE(sandbox::WriteAll(fd, Bytes(dial.begin() + 10, dial.end())));
  EXPECT_EQ(StatusesFrom(fd, 1), Statuses{1});
  ASSERT_TRUE(sandbox::WriteAll(fd, Record(2)));
  EXPECT_EQ(StatusesFrom(fd, 1), Statuses{0});
  EXPECT_EQ(StatusesFrom(fd, 1, 300), Statuses{});
  ASSERT_TRUE(sandbox::WriteAll(fd, Record(7)));
  ASSERT_TRUE(WaitForSim("record with cmd 7 ignored\n"));
  EXPECT_TRUE(HasLinesInOrder(SimOut(),
                              "panel connected\ndial 123\nsent ring\nsent incall\nsent idle\n"
                              "dial 912\nsent ring\nsent noanswer\ndial 4711\nsent ring\n"
                              "sent noanswer\ndial 47\nsent ring\nsent incall\nsent idle\n"
                              "dial 55\nsent ring\nhang-up\nsent idle\n"))
      << SimOut();
  close(fd);
  ASSERT_TRUE(WaitForSim("panel gone\n"));
  ASSERT_TRUE(FileExists(kSimSocket));
  int status = StopSim(&sim_, SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(FileExists(kSimSocket));
}

// A busy service drops the connection on every dial and takes the next one.
TEST_F(CallsimTest, DropScenario) {
  StartListening({"--socket", kSimSocket, "--drop"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    int fd = ConnectTo(kSimSocket);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sandbox::WriteAll(fd, Record(1, "123")));
    EXPECT_EQ(StatusesFrom(fd, 1), Statuses{-2});
    close(fd);
  }
  EXPECT_TRUE(HasLinesInOrder(SimOut(),
                              "panel connected\ndial 123\npanel dropped: busy\n"
                              "panel connected\ndial 123\npanel dropped: busy\n"))
      << SimOut();
  int status = StopSim(&sim_, SIGINT);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(FileExists(kSimSocket));
}

// The operator's commands on standard input; the end of input ends it.
TEST_F(CallsimTest, Interactive) {
  StartListening({"--socket", kSimSocket, "--interactive"}, true);
  auto say = [&](const std::string& text) {
    ASSERT_EQ(write(sim_.input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  say("ring\n");  // nobody connected yet
  ASSERT_TRUE(WaitForSim("no panel connected: ring not sent\n"));
  int fd = ConnectTo(kSimSocket);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitForSim("panel connected\n"));
  say("ring\nincall\nnoanswer\nidle\n");
  EXPECT_EQ(StatusesFrom(fd, 4), (Statuses{1, 2, 3, 0}));
  // A dial is only logged: the operator answers it.
  ASSERT_TRUE(sandbox::WriteAll(fd, Record(1, "55")));
  ASSERT_TRUE(WaitForSim("dial 55\n"));
  EXPECT_EQ(StatusesFrom(fd, 1, 200), Statuses{});
  ASSERT_TRUE(sandbox::WriteAll(fd, Record(2)));
  EXPECT_EQ(StatusesFrom(fd, 1), Statuses{0});
  say("dance\ndrop\n");
  EXPECT_EQ(StatusesFrom(fd, 1), Statuses{-2});
  close(fd);
  EXPECT_TRUE(WaitForSim("unknown command \"dance\""));
  fd = ConnectTo(kSimSocket);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WaitForSim("panel connected\n", 2));
  say("incall\n");
  EXPECT_EQ(StatusesFrom(fd, 1), Statuses{2});
  close(sim_.input);
  sim_.input = -1;
  int status = StopSim(&sim_, 0);
  close(fd);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(SimOut().find("end of input\n"), std::string::npos) << SimOut();
  EXPECT_FALSE(FileExists(kSimSocket));

  StartListening({"--socket", kSimSocket, "-i"}, true);
  say("quit\n");
  status = StopSim(&sim_, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(FileExists(kSimSocket));
}

// The real panel against callsim: a visitor dials, the call rings, is answered and ends; a busy
// service drops the panel, which is back at once.
// A second callsim on the path of a live one is refused and leaves that path alone; a socket file
// whose service is gone (killed) is replaced.
TEST_F(CallsimTest, RefusesAPathALiveServiceAnswersOnAndReplacesAStaleOne) {
  StartListening({"--socket", kSimSocket});
  Sim second;
  ASSERT_TRUE(StartSim(&second, {"--socket", kSimSocket}));
  int status = StopSim(&second, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(kSimErr),
            "callsim: a service already answers on /mnt/sim.sock: stop it first, or give another "
            "--socket\n");
  int fd = ConnectTo(kSimSocket);
  EXPECT_GE(fd, 0) << "the first service lost its path";
  if (fd >= 0) close(fd);

  int killed = StopSim(&sim_, SIGKILL);
  ASSERT_TRUE(WIFSIGNALED(killed)) << killed;
  ASSERT_TRUE(FileExists(kSimSocket));
  StartListening({"--socket", kSimSocket});
  fd = ConnectTo(kSimSocket);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  StopSim(&sim_);
  EXPECT_FALSE(FileExists(kSimSocket));
}

TEST_F(CallsimTest, WithThePanel) {
  Configure("NUMBER=3\n");
  struct Case {
    std::vector<std::string> args;
    const char* panel_done;  // the panel's line that ends the scenario
    const char* panel_says;
    const char* sim_says;
    const char* banner;  // afterwards
    const char* slots;
  } cases[] = {
      {{"--ring-ms", "200", "--call-ms", "200"},
       "kv610ui debug STATUS_IDLE\n",
       "Dial to 123\nkv610ui debug STATUS_RING\n"
       "kv610ui debug STATUS_INCALL\nkv610ui debug STATUS_IDLE\n",
       "panel connected\ndial 123\nsent ring\nsent incall\nsent idle\n",
       "idle",
       "._....."},
      {{"--drop"},
       "Error[0] when recieving Data.restart IPC\n",
       "Dial to 123\nkel debug IPC recv size:0\nError[0] when recieving Data.restart IPC\n",
       "panel connected\ndial 123\npanel dropped: busy\npanel connected\n",
       "ready",
       ".123..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    StartListening(c.args);
    ASSERT_TRUE(StartPanel(&panel_));
    ASSERT_TRUE(WaitForSim("panel connected\n"));
    ASSERT_TRUE(Control(Keys("123*")));
    ASSERT_TRUE(WaitForOut(c.panel_done)) << PanelOut();
    ASSERT_TRUE(WaitForSim("panel connected\n", CountOf(c.sim_says, "panel connected\n")))
        << SimOut();
    Png png;
    ASSERT_TRUE(Control(Ticks(1)));
    ASSERT_TRUE(Snap(&png));
    EXPECT_STREQ(BannerName(BannerOf(png)), c.banner);
    EXPECT_EQ(SlotsOf(png), c.slots);
    // The send's own line is written after the send returns, so the answer may come before it.
    EXPECT_TRUE(HasLinesInOrder(PanelOut(), "SendIPCcmd Data[40] Sended.cmd:1 Number:123\n"));
    EXPECT_TRUE(HasLinesInOrder(PanelOut(), c.panel_says)) << PanelOut();
    EXPECT_TRUE(HasLinesInOrder(SimOut(), c.sim_says)) << SimOut();
    EXPECT_EQ(ClosePanel(&panel_), 0);
    EXPECT_EQ(StopSim(&sim_), 0);
    EXPECT_FALSE(FileExists(kServicePath));
  }
}

}  // namespace

int main(int argc, char** argv) {
  EnterPanelSandbox(argc, argv, [] {
    callsim_binary = open(CALLSIM_PATH, O_RDONLY | O_CLOEXEC);
    if (callsim_binary < 0) {
      perror(CALLSIM_PATH);
      exit(2);
    }
  });
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
