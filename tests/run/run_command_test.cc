// The run command (scripts/run) end to end with the programs of this build, as a newcomer and CI
// use it: each test runs it inside a network and mount namespace of this test with a private
// /tmp, so that its port 1888, /tmp/kv610ipc and run directory meet nothing else on the machine.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "wait.h"

namespace {

constexpr char kRunDir[] = "/tmp/doorstation";
constexpr char kTable[] = "/tmp/doorstation/mnt/nand1-2/tormel/conf/rfid_auth";
constexpr char kRfidctl[] = BINARY_DIR "/tools/rfidctl/rfidctl";
constexpr char kRun[] = SOURCE_DIR "/scripts/run";
// The sample table: the card of the README's example (00DF 2C04) as user 1.
constexpr char kSampleTable[] = "\n0022311268\n";
// 1 0 1 0 2 1 and the call key: apartment 101, floor 02, dash 1 of the sample layout.
constexpr char kDialKeys[] = "key 1\nkey 0\nkey 1\nkey 0\nkey 2\nkey 1\nkey *\n";
constexpr int kTimeoutSeconds = 120;

void Die(const char* what) {
  fprintf(stderr, "run_command_test: %s: %s\n", what, strerror(errno));
  exit(2);
}

// A tmpfs over /tmp; the source and build trees, when they lie under /tmp, stay reachable
// through a descriptor of the old /tmp taken before it is covered.
void PrivateTmp() {
  const int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (old_tmp < 0) Die("open /tmp");
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=64m,mode=1777") != 0) Die("mount tmpfs on /tmp");
  for (const std::string tree : {SOURCE_DIR, BINARY_DIR}) {
    if (tree.rfind("/tmp/", 0) != 0) continue;
    for (size_t i = 5; i <= tree.size(); ++i) {
      if (i == tree.size() || tree[i] == '/') mkdir(tree.substr(0, i).c_str(), 0755);
    }
    const std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + tree.substr(4);
    if (mount(from.c_str(), tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      Die(("bind " + tree).c_str());
    }
  }
  close(old_tmp);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitFor(const std::string& path, const std::string& text, int timeout_ms) {
  return WaitUntil([&] { return ReadAll(path).find(text) != std::string::npos; }, timeout_ms,
                   std::chrono::milliseconds(50));
}

// The texts, one after the other, in the file within the time.
bool WaitForInOrder(const std::string& path, const std::vector<std::string>& texts,
                    int timeout_ms) {
  auto all_in_order = [&] {
    const std::string content = ReadAll(path);
    size_t at = 0;
    for (const std::string& text : texts) {
      at = content.find(text, at);
      if (at == std::string::npos) return false;
      at += text.size();
    }
    return true;
  };
  return WaitUntil(all_in_order, timeout_ms, std::chrono::milliseconds(50));
}

std::string Quoted(const std::string& text) {
  std::string q = "'";
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a shell command line; returns its exit status and its output (both streams).
int Shell(const std::string& command, std::string* output) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  output->clear();
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// rfidctl poll until it shows an event, which must begin with the text.
void ExpectEvent(const std::string& begins) {
  std::string out;
  WaitUntil([&] { return Shell(std::string(kRfidctl) + " poll", &out) == 0; }, 5000,
            std::chrono::milliseconds(100));
  EXPECT_EQ(out.rfind(begins, 0), 0u) << "rfidctl poll: " << out;
}

// The processes whose session is sid, as "pid command" lines.
std::vector<std::string> SessionMembers(pid_t sid) {
  std::vector<std::string> members;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return members;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string stat = ReadAll("/proc/" + std::string(e->d_name) + "/stat");
    // pid (comm) state ppid pgrp session ...; comm may hold anything, so parse after its ')'.
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) ==
            4 &&
        session == sid) {
      members.push_back(std::string(e->d_name) + " " + stat.substr(0, close_paren + 1));
    }
  }
  closedir(proc);
  return members;
}

// The run command started with its arguments in a session of its own, so that whatever it
// starts stays in that session and whatever it leaves behind can be found. Standard input is
// /dev/null (no terminal), its output goes to a file.
class RunProcess {
 public:
  // environment: "NAME=VALUE" sets a variable, "NAME" removes it. Besides, the run command takes
  // this build's programs, its run directory is kRunDir and there is no display.
  explicit RunProcess(const std::vector<std::string>& args,
                      const std::vector<std::string>& environment = {},
                      const std::string& script = kRun)
      : output_path_("/tmp/run." + std::to_string(++count_) + ".out") {
    pid_ = fork();
    if (pid_ != 0) return;
    setsid();
    const int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    setenv("DOORSTATION_BUILD", BINARY_DIR, 1);
    setenv("DOORSTATION_DIR", kRunDir, 1);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) unsetenv(name);
    for (const std::string& e : environment) {
      const size_t eq = e.find('=');
      if (eq == std::string::npos) {
        unsetenv(e.c_str());
      } else {
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    std::vector<const char*> argv = {"bash", script.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execv("/bin/bash", const_cast<char* const*>(argv.data()));
    _exit(127);
  }

  ~RunProcess() {
    if (pid_ > 0 && !ended_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits for the run command to end; at the deadline kills its session and records a failure.
  // Returns its exit status, or -1 when it did not end by itself.
  int Wait(int timeout_seconds = kTimeoutSeconds) {
    int status = -1;
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, timeout_seconds * 1000,
                   std::chrono::milliseconds(50))) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      ended_ = true;
      ADD_FAILURE() << "the run command did not end within " << timeout_seconds
                    << " s; its output:\n"
                    << Output();
      return -1;
    }
    ended_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Ctrl-C in its terminal: SIGINT to its whole process group.
  void Interrupt() { kill(-pid_, SIGINT); }

  bool WaitForOutput(const std::string& text, int timeout_ms = 60000) const {
    return WaitFor(output_path_, text, timeout_ms);
  }

  std::string Output() const { return ReadAll(output_path_); }

  // Processes of its session that outlived it, given a moment to finish ending.
  void ExpectNothingLeft() const {
    std::vector<std::string> left;
    WaitUntil([&] { return (left = SessionMembers(pid_)).empty(); }, 3000,
              std::chrono::milliseconds(50));
    for (const std::string& p : left) ADD_FAILURE() << "left running: " << p;
    if (!left.empty()) kill(-pid_, SIGKILL);
  }

  // The run command's own lines ("run: ...") each begin a line: none is glued to the end of a
  // line that a program left unfinished.
  void ExpectOwnLinesStartLines() const {
    const std::string out = Output();
    for (size_t at = out.find("run: "); at != std::string::npos; at = out.find("run: ", at + 1)) {
      if (at > 0 && out[at - 1] != '\n' && out[at - 1] != ' ') {
        ADD_FAILURE() << "a line of the run command glued to other output at byte " << at << ":\n"
                      << out;
        return;
      }
    }
  }

 private:
  static inline int count_ = 0;
  const std::string output_path_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Runs the run command to its end; returns its output and sets *status.
std::string RunToEnd(const std::vector<std::string>& args, int* status,
                     const std::vector<std::string>& environment = {}) {
  RunProcess run(args, environment);
  *status = run.Wait(60);
  run.ExpectOwnLinesStartLines();
  run.ExpectNothingLeft();
  return run.Output();
}

// CI runs the smoke mode again and again in the same run directory: every run starts clean, so
// nothing the one before left (a snapshot, a log line) stands in for what this one has to do.
TEST(RunCommand, SmokeModeTwiceInARowUsesTheWholeStationAndLeavesNothingBehind) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("smoke run " + std::to_string(round));
    RunProcess run({"--smoke"});
    const int status = run.Wait();
    const std::string output = run.Output();
    EXPECT_EQ(status, 0) << "its output:\n" << output;
    EXPECT_NE(output.find("smoke: passed"), std::string::npos) << output;
    run.ExpectOwnLinesStartLines();
    run.ExpectNothingLeft();
  }
}

// A server of this test's own, its output (both streams) discarded or in a file, stopped
// (SIGTERM) with this object and killed with the test.
class Server {
 public:
  explicit Server(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
    pid_ = fork();
    if (pid_ != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDWR);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<const char*> args;
    for (const std::string& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    execvp(args[0], const_cast<char* const*>(args.data()));
    _exit(127);
  }
  ~Server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  bool Running() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

  // True once a client can connect to the address within the time.
  static bool Accepts(const sockaddr* addr, socklen_t size, int timeout_ms) {
    auto up = [&] {
      const int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool connected = connect(fd, addr, size) == 0;
      close(fd);
      return connected;
    };
    return WaitUntil(up, timeout_ms, std::chrono::milliseconds(50));
  }

 private:
  pid_t pid_ = -1;
};

// A broker of this test's own on 127.0.0.1:1883.
class Broker {
 public:
  static constexpr char kConf[] = "/tmp/test-broker.conf";

  static bool Installed() {
    std::string out;
    return Shell(
               "test -x /usr/sbin/mosquitto && command -v mosquitto_sub && command -v "
               "mosquitto_pub",
               &out) == 0;
  }

  Broker() : server_(Command()) {}

  bool Ready() const {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1883);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Server::Accepts(reinterpret_cast<sockaddr*>(&addr), sizeof addr, 10000);
  }

  bool Running() const { return server_.Running(); }

 private:
  // Its configuration written, the command that starts it.
  static std::vector<std::string> Command() {
    sandbox::WriteFile(kConf, "listener 1883 127.0.0.1\nallow_anonymous true\nuser root\n");
    return {"/usr/sbin/mosquitto", "-c", kConf};
  }

  Server server_;
};

// --mqtt adds the bridge on a broker of the run's own, or on the one that answers already, which
// it says and leaves running: a card reaches a subscriber, an open over MQTT pulses the relay,
// and the bridge's "offline" is on the broker after the stop.
TEST(RunCommand, SmokeModeWithMqttPassesOnItsOwnBrokerAndOnOneThatRunsAlready) {
  if (!Broker::Installed()) {
    GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed "
                    "(apt-get install mosquitto mosquitto-clients)";
  }
  for (const bool broker_running : {false, true}) {
    SCOPED_TRACE(broker_running ? "a broker runs already" : "no broker runs");
    std::unique_ptr<Broker> broker;
    if (broker_running) {
      broker = std::make_unique<Broker>();
      ASSERT_TRUE(broker->Ready()) << "the test's broker did not start";
    }
    RunProcess run({"--smoke", "--mqtt"});
    const int status = run.Wait();
    const std::string output = run.Output();
    EXPECT_EQ(status, 0) << "its output:\n" << output;
    for (const char* line :
         {"smoke: the sample card reached the subscriber, accepted as user 1: ok",
          "smoke: the open's result: ok", "smoke: the relay script ran for the open: ok",
          "smoke: the bridge said offline on the broker: ok", "smoke: passed"}) {
      EXPECT_NE(output.find(line), std::string::npos) << line << " not in:\n" << output;
    }
    const bool said_so =
        output.find("run: an MQTT broker answers on 127.0.0.1:1883 already") != std::string::npos;
    EXPECT_EQ(said_so, broker_running) << output;
    run.ExpectOwnLinesStartLines();
    run.ExpectNothingLeft();
    if (broker_running) {
      EXPECT_TRUE(broker->Running()) << "the broker found running was stopped";
    }
  }
}

// The README's three commands on a running station with --mqtt: a subscriber sees the card and
// the open's result, and after Ctrl-C the bridge's "offline", published before the broker of the
// run stops.
TEST(RunCommand, WithMqttACardAndAnOpenReachTheBrokerAndCtrlCEndsTheBridgeFirst) {
  if (!Broker::Installed()) {
    GTEST_SKIP() << "mosquitto and mosquitto-clients are not installed "
                    "(apt-get install mosquitto mosquitto-clients)";
  }
  RunProcess run({"--headless", "--mqtt"});
  ASSERT_TRUE(run.WaitForOutput("Door station running")) << run.Output();
  // The help comes out a line at a time after that first line.
  for (const char* line : {"mosquitto_sub -v -t 'doorstation/#'", "scripts/run --card 00DF 2C04",
                           "mosquitto_pub -t doorstation/door/open -m '{\"id\":1}'"}) {
    EXPECT_TRUE(run.WaitForOutput(line, 10000)) << line << " not in:\n" << run.Output();
  }
  const std::string messages = "/tmp/messages";
  Server subscriber({"stdbuf", "-oL", "mosquitto_sub", "-v", "-t", "doorstation/#"}, messages);
  // The retained status comes as soon as the subscription stands.
  ASSERT_TRUE(WaitFor(messages, "doorstation/bridge/status online\n", 10000)) << ReadAll(messages);
  std::string out;
  EXPECT_EQ(Shell("bash " + Quoted(kRun) + " --card 00DF 2C04", &out), 0) << out;
  EXPECT_NE(out.find("the bridge publishes it on doorstation/door/card"), std::string::npos) << out;
  EXPECT_TRUE(WaitFor(
      messages, "\"code\":\"0022311268\",\"site\":223,\"card\":11268,\"accepted\":true", 10000))
      << ReadAll(messages);
  EXPECT_EQ(Shell("mosquitto_pub -t doorstation/door/open -m '{\"id\":1}'", &out), 0) << out;
  EXPECT_TRUE(WaitFor(messages, "doorstation/door/result {\"id\":1,\"ok\":true}\n", 10000))
      << ReadAll(messages);
  run.Interrupt();
  EXPECT_EQ(run.Wait(), 0) << run.Output();
  EXPECT_TRUE(WaitFor(messages, "doorstation/bridge/status offline\n", 5000)) << ReadAll(messages);
  EXPECT_TRUE(WaitFor(std::string(kRunDir) + "/doorstation-mqtt.log",
                      "doorstation-mqtt: Terminated: stopping", 5000));
  const std::string broker_log = std::string(kRunDir) + "/mosquitto.log";
  EXPECT_TRUE(
      WaitForInOrder(broker_log, {"Client doorstation-mqtt-", "disconnected", "terminating"}, 5000))
      << ReadAll(broker_log);
  run.ExpectNothingLeft();
}

// Another station, or any other program, on port 1888: rfidd cannot bind it, and a client that
// connects reaches that other listener. The run command must not take it for rfidd.
TEST(RunCommand, StopsInOneLineWhenAnotherProgramHoldsPort1888) {
  const struct {
    int family;
    const char* address;
  } listeners[] = {{AF_INET, "0.0.0.0"}, {AF_INET, "127.0.0.1"}, {AF_INET6, "::"}};
  for (const auto& l : listeners) {
    SCOPED_TRACE(std::string("a listener on ") + l.address);
    const int fd = socket(l.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && l.family == AF_INET6) continue;  // no IPv6 in this kernel
    ASSERT_GE(fd, 0);
    sockaddr_storage addr = {};
    socklen_t size;
    if (l.family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_port = htons(1888);
      inet_pton(AF_INET, l.address, &in->sin_addr);
      size = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(1888);
      inet_pton(AF_INET6, l.address, &in6->sin6_addr);
      size = sizeof *in6;
    }
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), size), 0) << strerror(errno);
    ASSERT_EQ(listen(fd, 8), 0);

    int status = -1;
    const std::string output = RunToEnd({"--headless"}, &status);
    close(fd);
    EXPECT_EQ(status, 1) << output;
    const std::string holder = "(pid " + std::to_string(getpid()) + ")";
    EXPECT_EQ(output.rfind("run: port 1888 is taken by ", 0), 0u) << output;
    EXPECT_NE(output.find(holder), std::string::npos) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << "not one line:\n" << output;
  }
}

// Asked for a window where none can open, the run command says so and what to do instead,
// before anything is started, and fails.
TEST(RunCommand, WindowModeWithoutAUsableDisplayStopsBeforeStarting) {
  mkdir("/tmp/xdg", 0700);
  const std::vector<std::vector<std::string>> displays = {
      {},                                                          // none at all
      {"DISPLAY=:97"},                                             // no X server there
      {"DISPLAY=localhost:97"},                                    // nor on its TCP port
      {"WAYLAND_DISPLAY=wayland-97", "XDG_RUNTIME_DIR=/tmp/xdg"},  // no compositor
  };
  for (const auto& environment : displays) {
    SCOPED_TRACE(environment.empty() ? std::string("no display") : environment[0]);
    unlink((std::string(kRunDir) + "/rfidd.log").c_str());
    int status = -1;
    const std::string output = RunToEnd({"--window"}, &status, environment);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("run: --window needs a display"), std::string::npos) << output;
    EXPECT_NE(output.find("--term"), std::string::npos) << output;
    EXPECT_NE(output.find("--headless"), std::string::npos) << output;
    EXPECT_EQ(output.find("Door station running"), std::string::npos) << output;
    EXPECT_FALSE(sandbox::FileExists(std::string(kRunDir) + "/rfidd.log")) << "rfidd was started";
  }
}

// An X server of this test's own, gone with it. The private /tmp and network namespace leave
// every display number free, so it takes a fixed one.
class Xvfb {
 public:
  static constexpr char kDisplay[] = ":42";
  static constexpr char kSocket[] = "/tmp/.X11-unix/X42";

  static bool Installed() {
    std::string out;
    return Shell("command -v Xvfb", &out) == 0;
  }

  Xvfb()
      : server_({"Xvfb", kDisplay, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"}) {
  }

  // True once the server takes connections on its socket.
  bool Ready() const {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, kSocket);
    return Server::Accepts(reinterpret_cast<sockaddr*>(&addr), sizeof addr, 20000);
  }

 private:
  Server server_;
};

// The display check lets a display that works through: asked for, and picked by itself.
TEST(RunCommand, WindowOnAWorkingDisplayRunsUntilItIsClosed) {
  if (!Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_TRUE(x.Ready()) << "Xvfb did not start";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--window"}, std::vector<std::string>{}}) {
    SCOPED_TRACE(args.empty() ? "no mode given" : args[0]);
    RunProcess run(args, {std::string("DISPLAY=") + Xvfb::kDisplay});
    ASSERT_TRUE(run.WaitForOutput("the dial pad in a window")) << run.Output();
    ASSERT_TRUE(WaitFor(std::string(kRunDir) + "/kv610ui.log", "Max Number", 20000));
    ASSERT_TRUE(sandbox::WriteFile(std::string(kRunDir) + "/panel", "close\n"));
    EXPECT_EQ(run.Wait(), 0) << run.Output();
    EXPECT_NE(run.Output().find("Door station stopped"), std::string::npos) << run.Output();
    run.ExpectNothingLeft();
  }
}

// A display that takes connections and then refuses the window: the dial pad cannot start, and
// the run fails with the panel's error shown once.
TEST(RunCommand, AWindowThatCannotOpenFailsTheRun) {
  mkdir("/tmp/.X11-unix", 01777);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/tmp/.X11-unix/X43");
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
  ASSERT_EQ(listen(fd, 8), 0);
  // Reads the client's connection setup, then answers it as an X server that refuses it.
  std::thread refuse([fd] {
    for (int c; (c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(c)) {
      char setup[512];
      pollfd p = {c, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1 || read(c, setup, sizeof setup) <= 0) continue;
      static constexpr char kReason[] = "no window here, sorry";  // padded to 24 bytes below
      uint8_t reply[8 + 24] = {0, sizeof kReason - 1, 11, 0, 0, 0, 24 / 4, 0};
      memcpy(reply + 8, kReason, sizeof kReason - 1);
      send(c, reply, sizeof reply, MSG_NOSIGNAL);
    }
  });

  RunProcess run({"--window"}, {"DISPLAY=:43"});
  const int status = run.Wait(60);
  shutdown(fd, SHUT_RDWR);
  refuse.join();
  close(fd);
  const std::string output = run.Output();
  EXPECT_EQ(status, 1) << output;
  const std::string log_shown = std::string("last lines of ") + kRunDir + "/kv610ui.log";
  EXPECT_EQ(sandbox::CountOf(output, log_shown), 1) << output;
  EXPECT_NE(output.find("run: kv610ui ended with status 1"), std::string::npos) << output;
  run.ExpectOwnLinesStartLines();
  run.ExpectNothingLeft();
}

TEST(RunCommand, RefusesCommandLinesItCannotFollow) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--window", "--term"}, "run: choose one of --window, --term, --headless"},
      {{"--headless", "--window"}, "run: choose one of --window, --term, --headless"},
      {{"--term", "--headless"}, "run: choose one of --window, --term, --headless"},
      {{"--smoke", "--headless"}, "run: --smoke picks its own display"},
      {{"--busy", "--interactive"}, "run: choose one of --busy, --interactive"},
      {{"--smoke", "--busy"}, "run: --smoke has its own calls"},
      {{"--headless", "--no-answer"}, "run: --no-answer needs a value"},
      {{"--ring-ms", "soon"}, "run: --ring-ms takes milliseconds"},
      {{"--no-answer", "10;21"}, "run: --no-answer takes an apartment's digits"},
      {{"--call", "ring"}, "run: no station that answers calls by hand is running"},
      {{"--call", "hello"}, "run: \"hello\" is not one of ring, incall, noanswer, idle, drop"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE("scripts/run" + line);
    unlink((std::string(kRunDir) + "/rfidd.log").c_str());
    int status = -1;
    const std::string output = RunToEnd(c.args, &status);
    EXPECT_EQ(status, 1) << output;
    EXPECT_EQ(output.rfind(c.says, 0), 0u) << output;
    EXPECT_FALSE(sandbox::FileExists(std::string(kRunDir) + "/rfidd.log")) << "rfidd was started";
  }
}

// What the device writes lives in the run directory and outlives a restart; --reset starts it
// again from the sample table, whose card the README shows first.
TEST(RunCommand, TheCardTableOutlivesARestartAndResetStartsFromTheSample) {
  std::string out;
  const std::string card = "bash " + Quoted(kRun) + " --card ";
  const std::string rfidctl = kRfidctl;
  {
    RunProcess run({"--headless"});
    ASSERT_TRUE(run.WaitForOutput("Door station running")) << run.Output();
    ASSERT_TRUE(run.WaitForOutput(std::string("card table ") + kTable)) << run.Output();
    EXPECT_EQ(ReadAll(kTable), kSampleTable);
    EXPECT_EQ(Shell(card + "00DF 2C04", &out), 0) << out;
    ExpectEvent("accepted user 1 site 223 card 11268 ");
    EXPECT_EQ(Shell(rfidctl + " ack", &out), 0) << out;
    EXPECT_EQ(Shell(card + "00DF 2C05", &out), 0) << out;
    ExpectEvent("refused user - site 223 card 11269 ");
    EXPECT_EQ(Shell(rfidctl + " ack", &out), 0) << out;
    EXPECT_EQ(Shell(rfidctl + " set-card 7 223 11269", &out), 0) << out;
    EXPECT_TRUE(WaitFor(kTable, "0022311269", 5000));
    run.Interrupt();
    EXPECT_EQ(run.Wait(), 0) << run.Output();
    run.ExpectNothingLeft();
  }
  EXPECT_EQ(ReadAll(kTable), "\n0022311268\n\n\n\n\n\n0022311269\n");
  EXPECT_EQ(Shell(rfidctl + " check " + kTable, &out), 0) << out;
  EXPECT_EQ(Shell(rfidctl + " export " + kTable, &out), 0) << out;
  EXPECT_EQ(out, "user,site,card\n1,223,11268\n7,223,11269\n");
  {
    RunProcess run({"--headless"});
    ASSERT_TRUE(run.WaitForOutput("Door station running")) << run.Output();
    EXPECT_EQ(Shell(card + "00DF 2C05", &out), 0) << out;
    ExpectEvent("accepted user 7 site 223 card 11269 ");
    run.Interrupt();
    EXPECT_EQ(run.Wait(), 0) << run.Output();
  }
  {
    RunProcess run({"--headless", "--reset"});
    ASSERT_TRUE(run.WaitForOutput("Door station running")) << run.Output();
    EXPECT_EQ(ReadAll(kTable), kSampleTable);
    EXPECT_EQ(Shell(card + "00DF 2C05", &out), 0) << out;
    ExpectEvent("refused user - site 223 card 11269 ");
    run.Interrupt();
    EXPECT_EQ(run.Wait(), 0) << run.Output();
    run.ExpectOwnLinesStartLines();
  }
}

// The reader simulator's answer reaches the person who typed the command, its refusals with exit
// status 1, instead of only the simulator's log.
TEST(RunCommand, ReaderCommandsShowTheSimulatorsAnswer) {
  RunProcess run({"--headless"});
  ASSERT_TRUE(run.WaitForOutput("Door station running")) << run.Output();
  const std::string reader = "bash " + Quoted(kRun) + " --reader ";
  struct Case {
    std::string command;
    int status;
    std::string says;
  } cases[] = {
      {"split 00DF", 1, "cardsim: "},
      {"hold 00DF 2C04 0", 1, "hold: expected SITE CARD N [MS]"},
      {"ghost", 0, "ghost: 00 00 "},
      {"split 00DF 2C04 10", 0, "split 00DF 2C04: 02 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string out;
    EXPECT_EQ(Shell(reader + c.command, &out), c.status) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  std::string out;
  EXPECT_EQ(Shell("bash " + Quoted(kRun) + " --card 00DF 2C04", &out), 0) << out;
  EXPECT_NE(out.find("card 00DF 2C04 code 0022311268: "), std::string::npos) << out;
  run.Interrupt();
  EXPECT_EQ(run.Wait(), 0) << run.Output();
}

// The call options reach the call-control simulator: a call dialled on the dial pad goes as
// each scenario says.
TEST(RunCommand, CallOptionsSetTheCallControlScenario) {
  const struct {
    std::vector<std::string> options;
    std::vector<std::string> calls;  // scripts/run --call, one by one, after the dial
    std::vector<std::string> log;    // in callsim's log, in this order
  } cases[] = {
      {{"--ring-ms", "300", "--no-answer", "101021"},
       {},
       {"dial 101021", "sent ring", "sent noanswer"}},
      {{"--no-answer", "10*", "--ring-ms", "300"},
       {},
       {"dial 101021", "sent ring", "sent noanswer"}},
      {{"--ring-ms", "200", "--call-ms", "300"},
       {},
       {"dial 101021", "sent ring", "sent incall", "sent idle"}},
      {{"--busy"}, {}, {"(drops every dial)", "dial 101021", "panel dropped: busy"}},
      {{"--interactive"},
       {"ring", "incall"},
       {"(interactive)", "dial 101021", "sent ring", "sent incall"}},
  };
  const std::string callsim_log = std::string(kRunDir) + "/callsim.log";
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& o : c.options) line += " " + o;
    SCOPED_TRACE("scripts/run --headless" + line);
    std::vector<std::string> args = {"--headless"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunProcess run(args);
    ASSERT_TRUE(run.WaitForOutput("Door station running")) << run.Output();
    // A call dialled before the panel's link is up goes nowhere.
    ASSERT_TRUE(WaitFor(callsim_log, "panel connected", 20000)) << ReadAll(callsim_log);
    ASSERT_TRUE(sandbox::WriteFile(std::string(kRunDir) + "/panel", kDialKeys));
    ASSERT_TRUE(WaitFor(callsim_log, "dial 101021", 10000)) << ReadAll(callsim_log);
    for (const std::string& call : c.calls) {
      std::string out;
      EXPECT_EQ(Shell("bash " + Quoted(kRun) + " --call " + call, &out), 0) << out;
      EXPECT_TRUE(WaitFor(callsim_log, "sent " + call, 5000)) << ReadAll(callsim_log);
    }
    EXPECT_TRUE(WaitForInOrder(callsim_log, c.log, 10000)) << ReadAll(callsim_log);
    run.Interrupt();
    EXPECT_EQ(run.Wait(), 0) << run.Output();
    run.ExpectNothingLeft();
  }
}

// rfidd's first line when it gives up on a serial device has no line end (its reason follows on
// a line of its own): the run command's report still starts a line of its own and shows the reason.
TEST(RunCommand, ItsOwnLinesStartALineAfterAProgramsUnfinishedOne) {
  int status = -1;
  const std::string output = RunToEnd({"--headless", "/dev/no-such-reader"}, &status);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(
      output.find("exiting\n  | RFID serial port /dev/no-such-reader: No such file or directory"),
      std::string::npos)
      << output;
  EXPECT_NE(output.find("\nrun: rfidd did not start serving port 1888"), std::string::npos)
      << output;
}

// A newcomer's machine without the packages, seen through stand-ins for dpkg, apt-get, sudo and
// id in a copy of the scripts: nothing is built, and nothing runs with root's rights unasked.
class NewMachine : public testing::Test {
 protected:
  static constexpr char kTop[] = "/tmp/newcomer";
  static constexpr char kBin[] = "/tmp/newcomer-bin";
  static constexpr char kCalls[] = "/tmp/newcomer-calls";

  void SetUp() override {
    for (const char* d : {kTop, "/tmp/newcomer/scripts", kBin}) mkdir(d, 0755);
    for (const char* script : {"run", "install-deps"}) {
      const std::string from = std::string(SOURCE_DIR) + "/scripts/" + script;
      ASSERT_TRUE(
          sandbox::WriteFile(std::string(kTop) + "/scripts/" + script, ReadAll(from), 0755));
    }
    // No package is installed; sudo and apt-get only note that they were called.
    Stub("dpkg-query", "exit 1");
    Stub("dpkg", "exit 0");
    Stub("debconf-set-selections", "cat >/dev/null");
    Stub("sudo", std::string("echo \"sudo $*\" >>") + kCalls + "\nexit 1");
    Stub("apt-get", std::string("echo \"apt-get $*\" >>") + kCalls);
  }

  void Stub(const std::string& name, const std::string& body) {
    ASSERT_TRUE(
        sandbox::WriteFile(std::string(kBin) + "/" + name, "#!/bin/sh\n" + body + "\n", 0755));
  }

  // id tells the scripts they run as user uid.
  void AsUser(int uid) {
    Stub("id", "case $1 in -u) echo " + std::to_string(uid) + " ;; -un) echo newcomer ;; " +
                   "*) exec /usr/bin/id \"$@\" ;; esac");
  }

  // PATH with the stand-ins first.
  std::string Path() const { return std::string(kBin) + ":" + getenv("PATH"); }
};

TEST_F(NewMachine, TheRunCommandTellsAUserWithoutRootWhichPackagesToInstall) {
  AsUser(1000);
  RunProcess run({"--headless"}, {"PATH=" + Path(), "DOORSTATION_BUILD"},
                 std::string(kTop) + "/scripts/run");
  EXPECT_EQ(run.Wait(60), 1) << run.Output();
  const std::string output = run.Output();
  for (const char* text : {"libsdl2-dev", "g++", "sudo scripts/install-deps --host-only"}) {
    EXPECT_NE(output.find(text), std::string::npos) << text << " not in:\n" << output;
  }
  EXPECT_EQ(output.find("the build failed"), std::string::npos) << output;
  EXPECT_FALSE(sandbox::FileExists(kCalls)) << ReadAll(kCalls);
  EXPECT_FALSE(sandbox::FileExists(std::string(kTop) + "/build")) << "a build was started";
  run.ExpectOwnLinesStartLines();
}

// The broker and its clients are needed for --mqtt only, and said as the line that installs them.
TEST_F(NewMachine, TheRunCommandWithMqttTellsAUserWithoutRootHowToInstallTheBroker) {
  AsUser(1000);
  unlink((std::string(kRunDir) + "/rfidd.log").c_str());
  RunProcess run({"--headless", "--mqtt"}, {"PATH=" + Path()}, std::string(kTop) + "/scripts/run");
  EXPECT_EQ(run.Wait(60), 1) << run.Output();
  const std::string output = run.Output();
  EXPECT_NE(output.find("run: --mqtt needs these Debian packages"), std::string::npos) << output;
  EXPECT_NE(output.find("'sudo apt-get install mosquitto mosquitto-clients'"), std::string::npos)
      << output;
  EXPECT_FALSE(sandbox::FileExists(kCalls)) << ReadAll(kCalls);
  EXPECT_FALSE(sandbox::FileExists(std::string(kRunDir) + "/rfidd.log")) << "rfidd was started";
  run.ExpectOwnLinesStartLines();
}

TEST_F(NewMachine, HostOnlyInstallsWhatBuildingAndRunningTheStationNeedsAndNoTestTools) {
  AsUser(0);
  std::string out;
  const std::string install_deps =
      "PATH=" + Quoted(Path()) + " bash " + kTop + "/scripts/install-deps --host-only";
  ASSERT_EQ(Shell(install_deps, &out), 0) << out;
  const std::string calls = ReadAll(kCalls);
  const size_t install = calls.find("apt-get install ");
  ASSERT_NE(install, std::string::npos) << calls;
  std::istringstream words(calls.substr(install, calls.find('\n', install) - install));
  std::vector<std::string> installed;
  for (std::string w; words >> w;) installed.push_back(w);
  auto has = [&](const char* p) {
    return std::find(installed.begin(), installed.end(), p) != installed.end();
  };
  for (const char* needed :
       {"cmake", "ninja-build", "g++", "libjpeg62-turbo-dev", "libpng-dev", "libsdl2-dev"}) {
    EXPECT_TRUE(has(needed)) << needed << " not in: " << calls;
  }
  for (const char* tool :
       {"clang-14", "libclang-rt-14-dev", "tshark", "systemd", "shellcheck", "libgtest-dev",
        "libbenchmark-dev", "qemu-user", "qemu-system-arm", "mosquitto", "mosquitto-clients"}) {
    EXPECT_FALSE(has(tool)) << tool << " in: " << calls;
  }
  EXPECT_EQ(calls.find("sudo"), std::string::npos) << "root needs no sudo: " << calls;
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::Enter(argc, argv);
  PrivateTmp();
  // For the commands that talk to a running station: scripts/run --card and --call.
  setenv("DOORSTATION_DIR", kRunDir, 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
