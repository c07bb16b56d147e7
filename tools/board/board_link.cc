/*
 * Drives a board running under QEMU from a test tool through two UNIX sockets: the QMP control
 * socket and a serial console. QmpConnect opens the QMP socket and completes the handshake, and
 * only then can QmpCommand and the QmpKey, QmpScreendump and QmpPtyOf wrappers use the descriptor.
 * All of them read replies through ReadLine against an absolute deadline. Console keeps everything
 * the board has printed since Open in printed_. Pump appends to that buffer, and WaitFor and Run
 * search it, so only one reader ever consumes the socket.
 */
#include "board_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace board {
namespace {

// Milliseconds on the monotonic clock, the base for every deadline in this file.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Connects to a UNIX socket, retrying while QEMU has not made it yet.
int ConnectUnix(const std::string& path, int timeout_ms, std::string* error) {
  // The socket is retried every 50 ms with a fresh descriptor until timeout_ms has passed, and the
  // error then reports the errno of the last connect.
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, hence >= rather than >.
  if (path.size() >= sizeof addr.sun_path) {
    *error = path + ": path too long for a socket";
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int64_t end = NowMs() + timeout_ms;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = std::string("socket: ") + strerror(errno);
      return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    int err = errno;
    close(fd);
    if (NowMs() >= end) {
      *error = path + ": " + strerror(err);
      return -1;
    }
    usleep(50000);
  }
}

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and
// a send of 0 or an error gives false.
bool SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One line of QMP (its answers and events are one JSON object a line).
bool ReadLine(int fd, std::string* line, int64_t end) {
  // Reads one byte at a time, so nothing past the newline is taken from the descriptor and the
  // next line stays for the next call. Carriage returns are dropped. On a timeout, EOF or error
  // the result is false and line keeps whatever partial text was read.
  line->clear();
  for (;;) {
    int64_t left = end - NowMs();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    if (c != '\r') line->push_back(c);
  }
}

// The string value of "key": "value" in a JSON text, from position at on.
std::string StringAfter(const std::string& json, const std::string& key, size_t at = 0) {
  // A text search, not a JSON parse: it finds the quoted key, then the first quote after the
  // following colon, and returns the text up to the next quote. For example, with {"label":
  // "reader"} and key label it returns reader. It returns an empty string when the key is not
  // found.
  size_t k = json.find("\"" + key + "\"", at);
  if (k == std::string::npos) return "";
  size_t open = json.find('"', json.find(':', k) + 1);
  if (open == std::string::npos) return "";
  size_t close = json.find('"', open + 1);
  return close == std::string::npos ? "" : json.substr(open + 1, close - open - 1);
}

}  // namespace

// QMP accepts no other command until qmp_capabilities is answered. Each of the three waits
// (connect, greeting, capabilities) has its own timeout_ms, so the total can approach three times
// that.
int QmpConnect(const std::string& socket_path, int timeout_ms, std::string* error) {
  int fd = ConnectUnix(socket_path, timeout_ms, error);
  if (fd < 0) return -1;
  std::string greeting;
  std::string reply;
  if (!ReadLine(fd, &greeting, NowMs() + timeout_ms) ||
      greeting.find("\"QMP\"") == std::string::npos ||
      !QmpCommand(fd, R"({"execute": "qmp_capabilities"})", &reply, timeout_ms)) {
    *error = socket_path + ": no QMP greeting or capabilities answer";
    close(fd);
    return -1;
  }
  return fd;
}

// Asynchronous event lines are skipped, and the first other line is the answer. It counts as
// success only if it contains "return", so an error answer gives false. One deadline covers every
// line read.
bool QmpCommand(int qmp, const std::string& command_json, std::string* reply, int timeout_ms) {
  if (!SendAll(qmp, command_json + "\n")) return false;
  int64_t end = NowMs() + timeout_ms;
  for (;;) {
    if (!ReadLine(qmp, reply, end)) return false;
    if (reply->find("\"event\"") != std::string::npos) continue;
    return reply->find("\"return\"") != std::string::npos;
  }
}

bool QmpKey(int qmp, const std::string& name) {
  std::string reply;
  return QmpCommand(
      qmp,
      R"({"execute": "send-key", "arguments": {"keys": [{"type": "qcode", "data": ")" + name +
          R"("}]}})",
      &reply);
}

bool QmpScreendump(int qmp, const std::string& path) {
  // Only a ".png" suffix adds a format argument. Other paths get QEMU's default PPM, which ReadPpm
  // reads.
  bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
  std::string reply;
  return QmpCommand(qmp,
                    R"({"execute": "screendump", "arguments": {"filename": ")" + path + "\"" +
                        (png ? R"(, "format": "png")" : "") + "}}",
                    &reply);
}

std::string QmpPtyOf(int qmp, const std::string& label) {
  std::string reply;
  if (!QmpCommand(qmp, R"({"execute": "query-chardev"})", &reply)) return "";
  // [{"frontend-open": ..., "filename": "pty:/dev/pts/3", "label": "reader"}, ...]
  for (size_t at = reply.find('{', 1); at != std::string::npos; at = reply.find('{', at + 1)) {
    // The search for '{' starts at index 1 because index 0 opens the reply object itself. Each
    // entry is cut at its first '}'. A match yields the text after "pty:", so "pty:/dev/pts/3"
    // gives /dev/pts/3. A label that is not found, or a backend that is not a pty, gives an empty
    // string.
    size_t end = reply.find('}', at);
    std::string entry = reply.substr(at, end - at);
    if (StringAfter(entry, "label") != label) continue;
    std::string file = StringAfter(entry, "filename");
    return file.rfind("pty:", 0) == 0 ? file.substr(4) : "";
  }
  return "";
}

bool ReadPpm(const std::string& path, Picture* out) {
  FILE* f = fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  int maxval = 0;
  // Binary PPM header "P6 width height 255". fgetc consumes the one whitespace byte before the
  // pixels. The 8192 bounds cap the buffer at 8192×8192×3 = 201,326,592 bytes. The "e" mode flag
  // is glibc's close-on-exec.
  bool ok = fscanf(f, "P6 %d %d %d", &out->width, &out->height, &maxval) == 3 && maxval == 255 &&
            fgetc(f) != EOF && out->width > 0 && out->height > 0 && out->width <= 8192 &&
            out->height <= 8192;
  if (ok) {
    out->rgb.resize(static_cast<size_t>(out->width) * static_cast<size_t>(out->height) * 3);
    ok = fread(out->rgb.data(), 1, out->rgb.size(), f) == out->rgb.size();
  }
  fclose(f);
  return ok;
}

Console::~Console() {
  Close();
}

bool Console::Open(const std::string& socket_path, const std::string& log_path, int timeout_ms) {
  std::string error;
  fd_ = ConnectUnix(socket_path, timeout_ms, &error);
  if (fd_ < 0) return false;
  // Clearing printed_ makes since_open searches start at this connection.
  printed_.clear();
  if (!log_path.empty())
    log_ = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return true;
}

void Console::Close() {
  if (fd_ >= 0) close(fd_);
  if (log_ >= 0) close(log_);
  fd_ = log_ = -1;
}

// At most one read of up to 4096 bytes. It gives false on timeout, error or a closed socket.
bool Console::Pump(int timeout_ms) {
  struct pollfd p = {fd_, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  if (r <= 0) return false;
  char buf[4096];
  ssize_t n = read(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  printed_.append(buf, static_cast<size_t>(n));
  if (log_ >= 0 && write(log_, buf, static_cast<size_t>(n)) < 0) {
    // The copy for people is best effort.
  }
  return true;
}

bool Console::WaitFor(const std::string& text, int timeout_ms, bool since_open) {
  // Without since_open, only output from now on counts. The search still starts text.size() bytes
  // earlier, so a match that straddles the old end is found: with from 100 and text "ok" the
  // search starts at 98.
  size_t from = since_open ? 0 : printed_.size();
  int64_t end = NowMs() + timeout_ms;
  for (;;) {
    if (printed_.find(text, from > text.size() ? from - text.size() : 0) != std::string::npos)
      return true;
    int64_t left = end - NowMs();
    if (left <= 0) return false;
    Pump(static_cast<int>(left < 200 ? left : 200));
  }
}

// Sends "ID LENGTH COMMAND\n". For id 1042 and command ls that is "1042 2 ls\n". It then expects
// an "@@S1042@@" line, the output, and "@@E1042@@ N", returning N parsed by atoi as the status. It
// returns -1 when the send fails or the timeout passes.
int Console::Run(const std::string& command, std::string* output, int timeout_ms) {
  // The control line answers "ID COMMAND" with the output between its two markers. The ids go on
  // from a random start, so that an answer to an earlier board's command is never taken.
  if (next_id_ == 1) next_id_ = 1000 + static_cast<int>(NowMs() % 1000000);
  int id = next_id_++;
  std::string start = "@@S" + std::to_string(id) + "@@";
  std::string stop = "@@E" + std::to_string(id) + "@@ ";
  std::string line =
      std::to_string(id) + " " + std::to_string(command.size()) + " " + command + "\n";
  // Recorded before sending, so an answer that arrives at once is still found while older output
  // is ignored.
  size_t from = printed_.size();
  if (!SendAll(fd_, line)) return -1;
  int64_t end = NowMs() + timeout_ms;
  for (;;) {
    size_t s = printed_.find(start, from);
    size_t first = s == std::string::npos ? s : printed_.find('\n', s);
    size_t e = first == std::string::npos ? first : printed_.find(stop, first);
    if (e != std::string::npos) {
      // Waits for the newline after the end marker, so the whole status number has arrived before
      // atoi reads it.
      size_t nl = printed_.find('\n', e);
      if (nl != std::string::npos) {
        // The body runs from just past the newline that ends the start-marker line up to the end
        // marker.
        std::string body = printed_.substr(first + 1, e - first - 1);
        // The console's line ends are CR LF.
        output->clear();
        for (char c : body)
          if (c != '\r') output->push_back(c);
        return atoi(printed_.c_str() + e + stop.size());
      }
    }
    int64_t left = end - NowMs();
    if (left <= 0) return -1;
    Pump(static_cast<int>(left < 200 ? left : 200));
  }
}

}  // namespace board
