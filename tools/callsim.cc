// callsim: a stand-in for the building's call-control service, for the tests and for running the
// door station on a desk. It listens where the panel connects, logs every request on standard
// output and answers dial requests with status records as its scenario says. One panel at a
// time: the next connection is taken once the current one is gone.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "call_link.h"
#include "panel_state.h"

namespace {

constexpr int kMaxNoAnswer = 32;
constexpr int kCommandSize = 256;

const char* const kUsage =
    "Usage: callsim [OPTION]...\n"
    "Stands in for the call-control service of the door station: listens on a UNIX stream\n"
    "socket, logs the panel's dial and hang-up requests on standard output and answers a dial\n"
    "with status records (40 bytes: cmd 3, status at offset 36).\n"
    "\n"
    "Scenarios (default: ring for 3 s, then in call, then idle 10 s later):\n"
    "  -s, --socket PATH       listen on PATH instead of /tmp/kv610ipc\n"
    "      --ring-ms MS        ring this long before the call is answered (default 3000)\n"
    "      --call-ms MS        the call lasts this long, then idle (default 10000)\n"
    "      --no-answer NUMBER  NUMBER never answers: ring, then no answer; repeatable, and a\n"
    "                          NUMBER ending in '*' stands for every number starting so\n"
    "      --drop              a busy service: drop the connection on every dial request\n"
    "  -i, --interactive       answer nothing by itself: take commands on standard input,\n"
    "                          one a line: ring, incall, noanswer, idle (send that status),\n"
    "                          drop (close the panel's connection), quit; end of input quits\n"
    "  -h, --help              show this text and exit\n"
    "\n"
    "A hang-up request always ends the call: idle is sent back. SIGINT, SIGTERM and quit end\n"
    "callsim with status 0 and remove its socket file. Exit status 1 when the socket cannot be\n"
    "set up, 2 on a wrong option.\n";

enum class Phase { kNone, kRinging, kInCall };

struct Options {
  const char* socket_path = kIpcServerPath;
  long ring_ms = 3000;
  long call_ms = 10000;
  const char* no_answer[kMaxNoAnswer];
  int no_answer_count = 0;
  bool drop = false;
  bool interactive = false;
};

Options options;
int listen_fd = -1;
ino_t bound_inode = 0;  // our socket file, removed at exit only while it is still ours
int panel_fd = -1;
IpcMessage incoming;
size_t incoming_have = 0;
Phase phase = Phase::kNone;
bool answers = true;       // the call in progress will be answered
int64_t phase_end_ms = 0;  // when the current phase moves on
char command[kCommandSize];
size_t command_length = 0;
bool quitting = false;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool ParseMs(const char* text, long* ms) {
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || value < 0 || value > INT_MAX) return false;
  *ms = value;
  return true;
}

const char* StatusName(int32_t status) {
  switch (status) {
    case STATUS_IDLE:
      return "idle";
    case STATUS_RING:
      return "ring";
    case STATUS_INCALL:
      return "incall";
    case STATUS_NOANSWER:
      return "noanswer";
    default:
      return "?";
  }
}

bool NeverAnswers(const char* number) {
  for (int i = 0; i < options.no_answer_count; ++i) {
    const char* pattern = options.no_answer[i];
    size_t length = strlen(pattern);
    if (length > 0 && pattern[length - 1] == '*') {
      if (strncmp(number, pattern, length - 1) == 0) return true;
    } else if (strcmp(number, pattern) == 0) {
      return true;
    }
  }
  return false;
}

void DropPanel(const char* why) {
  if (panel_fd < 0) return;
  // Said before it is done: whoever sees the connection end finds the reason already logged.
  printf("panel %s\n", why);
  close(panel_fd);
  panel_fd = -1;
  incoming_have = 0;
  phase = Phase::kNone;
}

void SendStatus(int32_t status) {
  if (panel_fd < 0) {
    printf("no panel connected: %s not sent\n", StatusName(status));
    return;
  }
  IpcMessage record = {};
  record.cmd = IPC_CMD_STATUS;
  record.status = status;
  // 40 bytes go into an empty or draining socket whole; anything else is a panel that is gone.
  ssize_t sent = send(panel_fd, &record, sizeof record, MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(sizeof record)) {
    printf("send of %s failed: %s\n", StatusName(status),
           sent < 0 ? strerror(errno) : "short send");
    DropPanel("gone");
    return;
  }
  printf("sent %s\n", StatusName(status));
}

void StartPhase(Phase next, long duration_ms) {
  phase = next;
  phase_end_ms = NowMs() + duration_ms;
}

void OnDial(const IpcMessage& record) {
  char number[sizeof record.number + 1];
  memcpy(number, record.number, sizeof record.number);
  number[sizeof record.number] = 0;
  printf("dial %s\n", number);
  if (options.interactive) return;
  if (options.drop) {
    DropPanel("dropped: busy");
    return;
  }
  answers = !NeverAnswers(number);
  SendStatus(STATUS_RING);
  if (panel_fd >= 0) StartPhase(Phase::kRinging, options.ring_ms);
}

void OnRecord(const IpcMessage& record) {
  switch (record.cmd) {
    case IPC_CMD_DIAL:
      OnDial(record);
      break;
    case IPC_CMD_HANGUP:
      puts("hang-up");
      phase = Phase::kNone;
      SendStatus(STATUS_IDLE);
      break;
    default:
      printf("record with cmd %d ignored\n", static_cast<int>(record.cmd));
      break;
  }
}

// The scenario's next step once its time has come.
void AdvancePhase() {
  if (phase == Phase::kNone || NowMs() < phase_end_ms) return;
  if (phase == Phase::kRinging) {
    if (answers) {
      SendStatus(STATUS_INCALL);
      if (panel_fd >= 0) StartPhase(Phase::kInCall, options.call_ms);
    } else {
      phase = Phase::kNone;
      SendStatus(STATUS_NOANSWER);
    }
    return;
  }
  phase = Phase::kNone;
  SendStatus(STATUS_IDLE);
}

void ReadPanel() {
  char* into = reinterpret_cast<char*>(&incoming) + incoming_have;
  ssize_t n = recv(panel_fd, into, sizeof incoming - incoming_have, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    DropPanel("gone");
    return;
  }
  // Records may come in pieces; only whole ones count.
  incoming_have += static_cast<size_t>(n);
  if (incoming_have == sizeof incoming) {
    incoming_have = 0;
    OnRecord(incoming);
  }
}

void AcceptPanel() {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  panel_fd = fd;
  incoming_have = 0;
  phase = Phase::kNone;
  puts("panel connected");
}

void DropCommand() {
  if (panel_fd < 0) {
    puts("no panel connected: nothing to drop");
  } else {
    DropPanel("dropped");
  }
}

// The operator's commands (--interactive), one a line.
struct Command {
  const char* name;
  void (*run)();
};

const Command kCommands[] = {
    {"ring", [] { SendStatus(STATUS_RING); }},
    {"incall", [] { SendStatus(STATUS_INCALL); }},
    {"noanswer", [] { SendStatus(STATUS_NOANSWER); }},
    {"idle", [] { SendStatus(STATUS_IDLE); }},
    {"drop", DropCommand},
    {"quit", [] { quitting = true; }},
};

void RunCommand(const char* line) {
  for (const Command& c : kCommands) {
    if (strcmp(line, c.name) == 0) {
      c.run();
      return;
    }
  }
  if (line[0] != 0) {
    printf("unknown command \"%s\": ring, incall, noanswer, idle, drop or quit\n", line);
  }
}

// Takes what standard input has; every complete line is one command.
void ReadCommands() {
  ssize_t n = read(STDIN_FILENO, command + command_length, sizeof command - 1 - command_length);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    puts("end of input");
    quitting = true;
    return;
  }
  command_length += static_cast<size_t>(n);
  for (;;) {
    char* end = static_cast<char*>(memchr(command, '\n', command_length));
    if (end == nullptr) break;
    *end = 0;
    if (end > command && end[-1] == '\r') end[-1] = 0;
    RunCommand(command);
    size_t used = static_cast<size_t>(end + 1 - command);
    memmove(command, end + 1, command_length - used);
    command_length -= used;
    if (quitting) return;
  }
  if (command_length == sizeof command - 1) {
    puts("command line too long: dropped");
    command_length = 0;
  }
}

// True when a service accepts connections on the socket at path. A connection that waits in a
// busy service's backlog counts as an answer too.
bool ServiceAnswersOn(const sockaddr_un& addr) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
                 errno == EAGAIN || errno == EINPROGRESS;
  close(fd);
  return answers;
}

// Listens on the path. A socket file that a live service still answers on is refused (taking it
// over would orphan that service's panel and delete its path at our exit); one left by a run that
// ended is replaced; any other file is not touched.
bool Listen(const char* path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    fprintf(stderr, "callsim: %s: path too long\n", path);
    return false;
  }
  strcpy(addr.sun_path, path);
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      fprintf(stderr, "callsim: %s exists and is not a socket\n", path);
      return false;
    }
    if (ServiceAnswersOn(addr)) {
      fprintf(stderr,
              "callsim: a service already answers on %s: stop it first, or give another "
              "--socket\n",
              path);
      return false;
    }
    unlink(path);
  }
  listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd, 4) != 0) {
    fprintf(stderr, "callsim: cannot listen on %s: %s\n", path, strerror(errno));
    return false;
  }
  if (lstat(path, &st) == 0) bound_inode = st.st_ino;
  return true;
}

// Removes our socket file at exit, not one that another service bound on the path meanwhile.
void RemoveOwnSocketFile(const char* path) {
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == bound_inode) unlink(path);
}

int ParseOptions(int argc, char** argv) {
  enum { kRingMs = 256, kCallMs, kNoAnswer, kDrop };
  static const struct option kLong[] = {
      {"socket", required_argument, nullptr, 's'},
      {"ring-ms", required_argument, nullptr, kRingMs},
      {"call-ms", required_argument, nullptr, kCallMs},
      {"no-answer", required_argument, nullptr, kNoAnswer},
      {"drop", no_argument, nullptr, kDrop},
      {"interactive", no_argument, nullptr, 'i'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  int c;
  while ((c = getopt_long(argc, argv, "s:ih", kLong, nullptr)) != -1) {
    switch (c) {
      case 's':
        options.socket_path = optarg;
        break;
      case kRingMs:
      case kCallMs:
        if (!ParseMs(optarg, c == kRingMs ? &options.ring_ms : &options.call_ms)) {
          fprintf(stderr, "callsim: %s: not a number of milliseconds\n", optarg);
          return 2;
        }
        break;
      case kNoAnswer:
        if (options.no_answer_count == kMaxNoAnswer || optarg[0] == 0) {
          fprintf(stderr, "callsim: --no-answer: empty, or more than %d\n", kMaxNoAnswer);
          return 2;
        }
        options.no_answer[options.no_answer_count++] = optarg;
        break;
      case kDrop:
        options.drop = true;
        break;
      case 'i':
        options.interactive = true;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      default:
        fputs("Try 'callsim --help'.\n", stderr);
        return 2;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "callsim: unexpected argument \"%s\"; try 'callsim --help'.\n", argv[optind]);
    return 2;
  }
  return -1;
}

// SIGINT and SIGTERM, read from a descriptor so that the loop can end on them; -1 on failure.
int WatchStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  return signalfd(-1, &stop_signals, SFD_CLOEXEC);
}

// Serves panels, one at a time, until quit or a stop signal.
void Serve(int signal_fd) {
  while (!quitting) {
    struct pollfd fds[3];
    int count = 0;
    fds[count++] = {signal_fd, POLLIN, 0};
    // One panel at a time: further connections wait in the backlog until this one is gone.
    fds[count++] = {panel_fd >= 0 ? panel_fd : listen_fd, POLLIN, 0};
    if (options.interactive) fds[count++] = {STDIN_FILENO, POLLIN, 0};
    int timeout = -1;
    if (phase != Phase::kNone) {
      int64_t left = phase_end_ms - NowMs();
      timeout = left <= 0 ? 0 : static_cast<int>(left);
    }
    int ready = poll(fds, static_cast<nfds_t>(count), timeout);
    if (ready < 0 && errno != EINTR) {
      fprintf(stderr, "callsim: poll: %s\n", strerror(errno));
      break;
    }
    if (ready > 0) {
      if (fds[0].revents != 0) {
        struct signalfd_siginfo info;
        if (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          printf("signal %u: quitting\n", info.ssi_signo);
        }
        break;
      }
      if (fds[1].revents != 0) {
        if (panel_fd >= 0) {
          ReadPanel();
        } else {
          AcceptPanel();
        }
      }
      if (options.interactive && fds[2].revents != 0) ReadCommands();
    }
    AdvancePhase();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Every log line reaches a pipe or file as soon as it is complete.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int parsed = ParseOptions(argc, argv);
  if (parsed >= 0) return parsed;

  // A reader of our output that goes away must not end us.
  signal(SIGPIPE, SIG_IGN);
  int signal_fd = WatchStopSignals();
  if (signal_fd < 0) {
    fprintf(stderr, "callsim: signalfd: %s\n", strerror(errno));
    return 1;
  }
  if (!Listen(options.socket_path)) return 1;
  printf("listening on %s%s\n", options.socket_path,
         options.interactive ? " (interactive)"
         : options.drop      ? " (drops every dial)"
                             : "");
  Serve(signal_fd);

  if (panel_fd >= 0) close(panel_fd);
  close(listen_fd);
  RemoveOwnSocketFile(options.socket_path);
  close(signal_fd);
  return 0;
}
