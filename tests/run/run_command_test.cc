// The run command's smoke mode as CI runs it: scripts/run --smoke starts the whole station, uses
// it and stops it, here inside a network and mount namespace of this test with a private /tmp,
// so that its port 1888 and /tmp/kv610ipc meet nothing else on the machine.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

constexpr char kOutput[] = "/tmp/smoke.out";
constexpr int kTimeoutSeconds = 120;

void Die(const char* what) {
  fprintf(stderr, "run_smoke_test: %s: %s\n", what, strerror(errno));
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

std::string ReadAll(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The processes whose session is sid, as "pid command" lines.
std::vector<std::string> SessionMembers(pid_t sid) {
  std::vector<std::string> members;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return members;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string stat = ReadAll(("/proc/" + std::string(e->d_name) + "/stat").c_str());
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

TEST(RunCommand, SmokeModeUsesTheWholeStationAndLeavesNothingBehind) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A session of its own: whatever the run command starts stays in it, so that whatever it
    // leaves behind can be found.
    setsid();
    const int out = open(kOutput, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    setenv("DOORSTATION_BUILD", BINARY_DIR, 1);
    setenv("DOORSTATION_DIR", "/tmp/doorstation", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_RUNTIME_DIR");
    execl("/bin/bash", "bash", SOURCE_DIR "/scripts/run", "--smoke", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "scripts/run --smoke did not end within " << kTimeoutSeconds << " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string output = ReadAll(kOutput);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << "; its output:\n"
      << output;
  EXPECT_NE(output.find("smoke: passed"), std::string::npos) << output;

  // Processes that outlived the run command, given a moment to finish ending.
  std::vector<std::string> left = SessionMembers(pid);
  for (int i = 0; i < 60 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    left = SessionMembers(pid);
  }
  for (const std::string& p : left) ADD_FAILURE() << "left running: " << p;
  if (!left.empty()) kill(-pid, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::Enter(argc, argv);
  PrivateTmp();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
