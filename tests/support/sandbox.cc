#include "sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "wait.h"
#include "wire_format.h"

namespace sandbox {
namespace {

constexpr char kMarker[] = "DOORSTATION_IN_SANDBOX";
constexpr char kOutPath[] = "/mnt/rfidd.out";
constexpr char kErrPath[] = "/mnt/rfidd.err";

void Die(const char* what) {
  fprintf(stderr, "sandbox: %s: %s\n", what, strerror(errno));
  exit(2);
}

// Pseudo-terminals of the namespace's own: a reader simulator's line number is then never one
// that a process outside (a daemon that reopens its line after a hang-up) still opens and reads
// from. Where the kernel refuses the mount, the machine's terminals are used as before.
void PrivateTerminals() {
  if (mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0) return;
  if (mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0) {
    umount("/dev/pts");
  }
}

void BringLoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) Die("socket");
  struct ifreq ifr = {};
  strcpy(ifr.ifr_name, "lo");
  if (ioctl(s, SIOCGIFFLAGS, &ifr) < 0) Die("SIOCGIFFLAGS lo");
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0) Die("SIOCSIFFLAGS lo");
  close(s);
}

void MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

#ifndef TARGET_EMULATOR
#define TARGET_EMULATOR ""
#endif
std::string daemon_path = RFIDD_PATH;
std::string emulator = TARGET_EMULATOR;

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// An argv for exec: the words' C strings and the closing null pointer.
std::vector<const char*> ArgvOf(const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> ProgramCommand(const std::string& path) {
  std::vector<std::string> cmd = Words(emulator);
  cmd.push_back(path);
  return cmd;
}

void ExecProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> words = ProgramCommand(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<const char*> argv = ArgvOf(words);
  execvp(argv[0], const_cast<char* const*>(argv.data()));
}

void ExecProgramFd(int fd, const std::vector<std::string>& argv) {
  if (Emulated()) {
    // The emulator needs a path, and path may be hidden by now (a tmpfs over /tmp). The parent
    // still holds the descriptor, and its /proc link opens the file without handing the program
    // a descriptor of ours.
    std::string via = "/proc/" + std::to_string(getppid()) + "/fd/" + std::to_string(fd);
    ExecProgram(via, std::vector<std::string>(argv.begin() + 1, argv.end()));
    return;
  }
  std::vector<const char*> args = ArgvOf(argv);
  fexecve(fd, const_cast<char* const*>(args.data()), environ);
}

bool Emulated() {
  return !Words(emulator).empty();
}

void SetDaemon(const std::string& path, const std::string& emulator_words) {
  daemon_path = path;
  emulator = emulator_words;
}

void Enter(int argc, char** argv) {
  if (getenv(kMarker) == nullptr) {
    setenv(kMarker, "1", 1);
    // The test program itself is started again inside the namespace, through the emulator when
    // it is built for another CPU.
    std::vector<std::string> cmd = {"unshare", "--mount", "--net"};
    if (geteuid() != 0) cmd.push_back("--map-root-user");
    for (const auto& w : Words(TARGET_EMULATOR)) cmd.push_back(w);
    for (int i = 0; i < argc; ++i) cmd.push_back(argv[i]);
    std::vector<const char*> args = ArgvOf(cmd);
    execvp("unshare", const_cast<char* const*>(args.data()));
    Die("exec unshare");
  }
  BringLoopbackUp();
  PrivateTerminals();
  FreshDeviceTree();
}

void FreshDeviceTree() {
  if (mount("tmpfs", "/mnt", "tmpfs", 0, "size=64m,mode=0755") != 0) Die("mount tmpfs on /mnt");
  MakeDirs(kSbinDir);
  MakeDirs(kConfDir);
}

bool WriteFile(const std::string& path, const std::string& content, int mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  fchmod(fd, static_cast<mode_t>(mode));
  return close(fd) == 0 && ok;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

void WriteScript(const std::string& name, const std::string& body) {
  WriteFile(std::string(kSbinDir) + "/" + name, "#!/bin/sh\n" + body, 0755);
}

bool OpenPty(Pty* pty) {
  pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->master < 0 || grantpt(pty->master) != 0 || unlockpt(pty->master) != 0) return false;
  char name[128];
  if (ptsname_r(pty->master, name, sizeof name) != 0) return false;
  pty->slave_path = name;
  return true;
}

void ClosePty(Pty* pty) {
  if (pty->master >= 0) close(pty->master);
  pty->master = -1;
}

namespace {

// The child's side of starting the daemon: its output into the files, and exec.
[[noreturn]] void ExecDaemon(const std::vector<std::string>& args, int open_files_limit) {
  int out = open(kOutPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int err = open(kErrPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || null < 0) _exit(127);
  dup2(out, 1);
  dup2(err, 2);
  dup2(null, 0);
  // The daemon starts with no descriptor of ours beyond the three standard ones, so a test
  // that looks for leaked descriptors sees only the daemon's own.
  close_range(3, ~0U, 0);
  if (open_files_limit > 0) {
    struct rlimit rl = {static_cast<rlim_t>(open_files_limit),
                        static_cast<rlim_t>(open_files_limit)};
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  ExecProgram(daemon_path, args);
  _exit(127);
}

}  // namespace

bool StartDaemon(Daemon* d, const std::vector<std::string>& args, int open_files_limit) {
  // Emptied here rather than in the child, so that right after a restart no line of the
  // previous run can be read as the new one's.
  WriteFile(kOutPath, "");
  WriteFile(kErrPath, "");
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) ExecDaemon(args, open_files_limit);
  d->pid = pid;
  return true;
}

namespace {

// Inside a station's namespaces: starts the reader simulator there with its standard input from
// `in` and its output into `out`, and returns the slave path that it prints first, read from
// out_read a byte at a time so that nothing after it is taken; empty on failure. The simulator
// goes when the station's rfidd (this process, after its exec) goes.
std::string StartReaderHere(const std::string& program, int in, int out, int out_read) {
  pid_t pid = fork();
  if (pid < 0) return "";
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int err = open("/mnt/cardsim.err", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    // Another station's pipes held here would keep that station's simulator from its end.
    close_range(3, ~0U, 0);
    ExecProgram(program, {});
    _exit(127);
  }
  close(in);
  close(out);
  std::string line;
  char c;
  while (read(out_read, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace

bool StartOwnStation(Daemon* d, OwnReader* reader) {
  // Closed by the child once it is in its namespaces (at exec): until then its /proc entries
  // still show ours.
  int started[2];
  if (pipe2(started, O_CLOEXEC) != 0) return false;
  int to[2] = {-1, -1}, from[2] = {-1, -1};
  if (reader != nullptr && (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)) {
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A station left behind by a caller that died would run on unseen in its namespaces.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      _exit(127);
    }
    BringLoopbackUp();
    if (reader != nullptr) PrivateTerminals();
    FreshDeviceTree();
    std::vector<std::string> args;
    if (reader != nullptr) {
      close(to[1]);
      std::string slave = StartReaderHere(reader->program, to[0], from[1], from[0]);
      if (slave.rfind("/dev/pts/", 0) != 0) _exit(127);
      args.push_back(slave);
    }
    ExecDaemon(args, 0);
  }
  if (reader != nullptr) {
    close(to[0]);
    close(from[1]);
    reader->to = to[1];
    reader->from = from[0];
  }
  close(started[1]);
  char c;
  while (read(started[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(started[0]);
  d->pid = pid;
  return true;
}

void CloseOwnReader(OwnReader* reader) {
  for (int* fd : {&reader->to, &reader->from}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

int StopDaemon(Daemon* d, int signal) {
  if (d->pid <= 0) return -1;
  kill(d->pid, signal);
  int status = 0;
  waitpid(d->pid, &status, 0);
  d->pid = -1;
  return status;
}

int WaitDaemonExit(Daemon* d, int timeout_ms) {
  int status = 0;
  if (!WaitUntil([&] { return waitpid(d->pid, &status, WNOHANG) == d->pid; }, timeout_ms,
                 std::chrono::milliseconds(10))) {
    return -1;
  }
  d->pid = -1;
  return status;
}

std::string Out() {
  return ReadFile(kOutPath);
}
std::string Err() {
  return ReadFile(kErrPath);
}

int CountOf(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string FirstDifference(const std::vector<std::string>& got,
                            const std::vector<std::string>& want) {
  auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  if (g == got.end() && w == want.end()) return "";
  return "line " + std::to_string(g - got.begin()) + " of " + std::to_string(got.size()) +
         ": got \"" + (g == got.end() ? "(none)" : g->substr(0, 80)) + "\", expected \"" +
         (w == want.end() ? "(none)" : w->substr(0, 80)) + "\"";
}

bool WaitForOut(const std::string& text, int timeout_ms, int times) {
  return WaitUntil([&] { return CountOf(Out(), text) >= times; }, timeout_ms,
                   std::chrono::milliseconds(10));
}

int Connect(int timeout_ms, int receive_buffer) {
  int64_t end = NowMs() + timeout_ms;
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1888);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    close(fd);
    if (NowMs() > end) return -1;
    // Short: the kill-during-save test reconnects as soon as the daemon is back.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool WriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

Bytes ReadAvailable(int fd, int timeout_ms) {
  Bytes got;
  int64_t end = NowMs() + timeout_ms;
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0) return got;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return got;
    uint8_t buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.insert(got.end(), buf, buf + n);
  }
}

Bytes SendAndReadReply(int fd, const Bytes& chunk, int timeout_ms) {
  if (!WriteAll(fd, chunk)) return {};
  Bytes got;
  int64_t end = NowMs() + timeout_ms;
  while (got.size() < kLengthUncounted ||
         got.size() < static_cast<size_t>(got[kLengthAt]) + kLengthUncounted) {
    int64_t left = end - NowMs();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    uint8_t buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

Bytes CardFrame(const std::string& text) {
  Bytes f;
  f.push_back(kStx);
  for (char c : text) f.push_back(static_cast<uint8_t>(c));
  f.push_back('0');
  f.push_back('0');
  f.push_back(kEtx);
  return f;
}

}  // namespace sandbox
