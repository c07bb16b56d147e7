/*
 * Boots QEMU as a child process and then drives the board through three channels: the QMP socket
 * for keys, screen dumps and the reader's pty name, the control UART for shell commands, logread
 * and pidof, and the reader pty for card bytes. Boot must run before anything else, and WaitReady
 * then checks the console, the control line and port 1888 in that order under one deadline. Kill
 * and PowerOff end the process and reset its handles. The free helpers copy and inspect the SD
 * image with cp, debugfs and e2fsck through popen, and compare screens at RGB565 depth.
 */
#include "board_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "request_frames.h"

namespace board_test {
namespace {

// Starts as the build tree's image; BindImage switches it to the bind mount, and Boot and
// CopySdImage read from whichever is current.
std::string image_dir = kImageDir;

// Runs a shell command line of this machine; its output (standard output and error) in *out.
int Shell(const std::string& command, std::string* out) {
  out->clear();
  // The "e" mode opens the pipe close-on-exec, so a child forked later, such as QEMU, does not
  // keep it open.
  FILE* p = popen((command + " 2>&1").c_str(), "re");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int status = pclose(p);
  // A shell killed by a signal counts as -1, the same as a popen failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::string out;
  // Paths go inside single quotes, so a path must not contain one; --sparse=always keeps the
  // image's empty blocks as holes in the copy.
  return Shell("cp --sparse=always '" + from + "' '" + to + "'", &out) == 0;
}

}  // namespace

bool Board::Boot(const std::string& dir, const BootOptions& options) {
  dir_ = dir;
  mkdir(dir.c_str(), 0755);
  sd_image_ = options.sd_image.empty() ? dir + "/sd.img" : options.sd_image;
  // Only the default path gets a fresh copy; a card the caller names is booted as it stands, with
  // whatever an earlier run wrote on it.
  if (options.sd_image.empty() && !CopySdImage(sd_image_)) return false;
  const std::string& image = image_dir;
  // The -serial options give the board's UARTs in order: the console (ttyAMA0 on the command
  // line), the reader's pty, then the control socket.
  std::vector<std::string> args = {
      "qemu-system-arm", "-M", "vexpress-a9", "-cpu", "cortex-a9", "-smp", "1", "-m", "256",
      "-kernel", image + "/kernel/vmlinuz", "-dtb", image + "/kernel/board.dtb", "-initrd",
      image + "/initramfs.cpio.gz", "-append",
      "console=ttyAMA0 rdinit=/sbin/init panic=-1 quiet loglevel=3 " + options.extra_cmdline,
      "-no-reboot", "-drive", "if=sd,file=" + sd_image_ + ",format=raw", "-nic",
      "user,model=lan9118,hostfwd=tcp:127.0.0.1:" + std::to_string(kPort) + "-:1888", "-audiodev",
      "none,id=snd0", "-display", "none",
      // A file: a console socket that nobody reads would hold the whole board up.
      "-serial", "file:" + dir + "/console.log", "-chardev", "pty,id=reader", "-serial",
      "chardev:reader", "-chardev",
      "socket,id=control,path=" + dir + "/control.sock,server=on,wait=off", "-serial",
      "chardev:control", "-qmp", "unix:" + dir + "/qmp.sock,server=on,wait=off"};
  // Stale sockets from an earlier boot in the same dir are removed so that QEMU can create them
  // again.
  unlink((dir + "/control.sock").c_str());
  unlink((dir + "/qmp.sock").c_str());
  const std::string log = dir + "/qemu.log";
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The board goes with the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Both opened descriptors are close-on-exec, so only these dup2 copies survive into QEMU.
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // 127 is the shell's status for a command that cannot be run; _exit skips the stdio buffers
    // and exit handlers copied by fork.
    _exit(127);
  }
  pid_ = pid;
  std::string error;
  // The parent learns that QEMU is up only by reaching its sockets, and each of these waits gives
  // up after 20 s.
  qmp_ = board::QmpConnect(dir + "/qmp.sock", 20000, &error);
  if (qmp_ < 0) {
    fprintf(stderr, "board: %s\n", error.c_str());
    return false;
  }
  if (!control_.Open(dir + "/control.sock", dir + "/control.log", 20000)) return false;
  // A pty chardev picks its own path, so the name is asked from QEMU.
  std::string pty = board::QmpPtyOf(qmp_, "reader");
  if (pty.empty()) return false;
  reader_path_ = pty;
  // QEMU passes on what is written into its end only while that end is open: held for the run.
  reader_ = open(pty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios tio;
  if (reader_ < 0 || tcgetattr(reader_, &tio) != 0) return false;
  // Raw mode passes the frame bytes through unchanged, with no output translation such as LF to CR
  // LF and no echo.
  cfmakeraw(&tio);
  return tcsetattr(reader_, TCSANOW, &tio) == 0;
}

bool Board::WaitReady(int timeout_ms) {
  int64_t end = sandbox::NowMs() + timeout_ms;
  // Never below 1 ms, so a stage reached after the deadline still gets one try.
  auto left = [end] { return std::max(1, static_cast<int>(end - sandbox::NowMs())); };
  // Nothing is sent before the board's start-up is done: what a UART gets while it is set up is
  // partly lost.
  if (!WaitUntil([&] { return ConsoleText().find("board: up ") != std::string::npos; }, left(),
                 std::chrono::milliseconds(200))) {
    return false;
  }
  std::string out;
  // The exit status is zero only when both programs are found.
  if (!WaitUntil([&] { return control_.Run("pidof rfidd && pidof kv610ui", &out, 2000) == 0; },
                 left(), std::chrono::milliseconds(500))) {
    return false;
  }
  int fd = Connect(left());
  if (fd < 0) return false;
  Bytes reply = sandbox::SendAndReadReply(fd, RequestFrame(1, kCommandReadClock), 10000);
  close(fd);
  // 19 bytes is the clock reply's full size, which shows that rfidd is serving requests.
  return reply.size() == 19;
}

void Board::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Resetting each handle to -1 makes a later call, such as the destructor's, skip the kill and
  // the closes.
  pid_ = -1;
  if (qmp_ >= 0) close(qmp_);
  if (reader_ >= 0) close(reader_);
  qmp_ = reader_ = -1;
  control_.Close();
}

int Board::PowerOff(int timeout_ms) {
  std::string out;
  // The shell ends with the board: its answer never comes.
  control_.Run("poweroff", &out, 1000);
  int status = -1;
  if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_ms,
                 std::chrono::milliseconds(200))) {
    return -1;
  }
  // waitpid has already reaped QEMU, so Kill must not signal or wait on that pid again.
  pid_ = -1;
  Kill();
  // A signal death is reported the shell's way: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Board::Run(const std::string& command, int* status, int timeout_ms) {
  std::string out;
  int s = control_.Run(command, &out, timeout_ms);
  if (status != nullptr) *status = s;
  return s < 0 ? "" : out;
}

std::string Board::Log(const std::string& tag) {
  std::string log = Run("logread");
  if (tag.empty()) return log;
  std::istringstream in(log);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    // Keeps the text after the first " tag: " on each line; tag.size() + 3 skips the space, the
    // tag, the colon and the space, so "... kv610ui: keypad found" yields "keypad found".
    size_t at = line.find(" " + tag + ": ");
    if (at != std::string::npos) kept += line.substr(at + tag.size() + 3) + "\n";
  }
  return kept;
}

bool Board::WaitForLog(const std::string& text, int timeout_ms, int times) {
  // Counts over the whole log, not one program's lines; times 2 waits for a second occurrence,
  // such as a keypad found again.
  return WaitUntil([&] { return sandbox::CountOf(Log(), text) >= times; }, timeout_ms,
                   std::chrono::milliseconds(300));
}

int Board::PidOf(const std::string& program) {
  int status = 0;
  std::string out = Run("pidof " + program, &status);
  // atoi takes only the first pid when several processes match, and 0 stands for none.
  return status == 0 ? atoi(out.c_str()) : 0;
}

bool Board::Key(const std::string& name) {
  return board::QmpKey(qmp_, name);
}

bool Board::Screen(board::Picture* picture) {
  board::Picture previous;
  for (int attempt = 0; attempt < 6; ++attempt) {
    // The names alternate between dump0.ppm and dump1.ppm, so at most two files stay in dir.
    std::string path = dir_ + "/dump" + std::to_string(dumps_++ % 2) + ".ppm";
    if (!board::QmpScreendump(qmp_, path) || !board::ReadPpm(path, picture)) return false;
    // Only the pixels of two dumps in a row are compared; after six dumps with no agreement the
    // result is false.
    if (attempt > 0 && picture->rgb == previous.rgb) return true;
    previous = *picture;
    SleepMs(40);
  }
  return false;
}

bool Board::WriteReader(const Bytes& bytes) {
  return sandbox::WriteAll(reader_, bytes);
}

bool CopySdImage(const std::string& path) {
  return CopyFile(image_dir + "/sd.img", path);
}

void BindImage() {
  const char kBound[] = "/mnt/board-image";
  mkdir(kBound, 0755);
  // Exits with 2 when the bind mount cannot be made.
  if (mount(kImageDir, kBound, nullptr, MS_BIND, nullptr) != 0) {
    perror("bind the board image on /mnt/board-image");
    exit(2);
  }
  image_dir = kBound;
}

bool ReadFromImage(const std::string& image, const std::string& path, std::string* content) {
  std::string out;
  // The exit status is not relied on alone: stat's output must show an inode before the file
  // counts as present.
  if (Shell("debugfs -R 'stat " + path + "' '" + image + "'", &out) != 0 ||
      out.find("Inode:") == std::string::npos) {
    return false;
  }
  std::string dump = image + ".cat";
  bool ok = Shell("debugfs -R 'dump " + path + " " + dump + "' '" + image + "'", &out) == 0;
  if (ok) *content = sandbox::ReadFile(dump);
  unlink(dump.c_str());
  return ok;
}

int CheckImage(const std::string& image, std::string* report) {
  std::string copy = image + ".fsck";
  std::string out;
  if (!CopyFile(image, copy)) return -1;
  // The journal is replayed on a copy, so the image itself is left untouched; only the read-only
  // forced check's status is returned.
  Shell("e2fsck -E journal_only -y '" + copy + "'", &out);
  int status = Shell("e2fsck -fn '" + copy + "'", report);
  unlink(copy.c_str());
  return status;
}

int Connect(int timeout_ms) {
  int fd = -1;
  auto answers = [&] {
    fd = sandbox::Connect(1000);
    // QEMU's forward accepts at once, whether or not the board has a listener yet: a
    // connection counts once it answers.
    if (fd >= 0 && sandbox::SendAndReadReply(fd, RequestFrame(1, kCommandPing), 3000).size() == 6) {
      return true;
    }
    if (fd >= 0) close(fd);
    fd = -1;
    return false;
  };
  return WaitUntil(answers, timeout_ms, std::chrono::milliseconds(300)) ? fd : -1;
}

int DifferentPixels(const board::Picture& board, const std::vector<uint8_t>& want_rgb,
                    int want_width, int want_height, std::string* first) {
  if (board.width != want_width || board.height != want_height ||
      want_rgb.size() != board.rgb.size())
    return -1;
  int differ = 0;
  for (size_t i = 0; i < board.rgb.size(); i += 3) {
    const uint8_t* b = &board.rgb[i];
    const uint8_t* w = &want_rgb[i];
    // Compares the top 5, 6 and 5 bits: red values 0xF8 and 0xFF both give 31 and match, while
    // 0xF0 gives 30 and differs from 0xF8.
    if (b[0] >> 3 == w[0] >> 3 && b[1] >> 2 == w[1] >> 2 && b[2] >> 3 == w[2] >> 3) continue;
    // The post-increment is zero only for the first differing pixel, so only that pixel is
    // described.
    if (differ++ == 0 && first != nullptr) {
      size_t pixel = i / 3;
      char text[128];
      // The pixel index splits into x and y by the width: index 961 on a 480-wide screen is 1,2.
      snprintf(text, sizeof text, "%zu,%zu board %d,%d,%d vs %d,%d,%d",
               pixel % static_cast<size_t>(board.width), pixel / static_cast<size_t>(board.width),
               b[0], b[1], b[2], w[0], w[1], w[2]);
      *first = text;
    }
  }
  return differ;
}

}  // namespace board_test
