// The door station on the emulated ARM board (scripts/board), for system tests: QEMU started from
// the board image that the ctest fixture board.image makes, in the test's own namespace, so that
// its forwarded port and files meet nobody else's. The board's real kernel drives the screen,
// the keypad, the reader's UART, the network and the SD card; the test reaches them through QMP,
// the UART's host end, port 1888 and the board's console.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board_link.h"
#include "sandbox.h"
#include "wait.h"

namespace board_test {

using sandbox::Bytes;

// Made by `scripts/board --image` (ctest fixture board.image): kernel/, initramfs, sd.img.
inline constexpr char kImageDir[] = BOARD_IMAGE_DIR;

// Puts the board image under /mnt/board-image, where the tests read it from: the build tree may
// live under /tmp, which a test may cover with a tmpfs of its own. Call it inside the namespace,
// before anything covers the build tree; exits with 2 when it cannot.
void BindImage();
// The loopback port forwarded to the board's 1888: the same number, as the namespace is the
// test's own, so the helpers for rfidd on this machine serve the board as well.
inline constexpr int kPort = 1888;
// The card table's path on the SD card (mounted on /mnt/nand1-2 in the board).
inline constexpr char kTablePath[] = "/tormel/conf/rfid_auth";

struct BootOptions {
  std::string sd_image;       // the SD card; empty: a fresh copy of the image's
  std::string extra_cmdline;  // words for the board's start-up (board.nokeypad)
};

class Board {
 public:
  ~Board() { Kill(); }
  // Starts QEMU with its files (sockets, console.log, qemu.log) under dir.
  bool Boot(const std::string& dir, const BootOptions& options = {});
  // The console answers, rfidd and kv610ui run and port 1888 answers.
  bool WaitReady(int timeout_ms = 180000);
  // Ends QEMU at once: a power cut.
  void Kill();
  // Runs "poweroff" on the board; QEMU's exit status, or -1 when it did not end in time.
  int PowerOff(int timeout_ms = 60000);
  bool Running() const { return pid_ > 0; }

  // Runs a command in the board's shell (its control line); its output, or "" when the shell
  // did not answer.
  std::string Run(const std::string& command, int* status = nullptr, int timeout_ms = 30000);
  // The board's log (logread), the lines of one program when tag is given.
  std::string Log(const std::string& tag = "");
  // Waits until the board's log holds text (times times); false on time-out.
  bool WaitForLog(const std::string& text, int timeout_ms, int times = 1);
  // The pid of a program running on the board, or 0.
  int PidOf(const std::string& program);

  bool Key(const std::string& name);
  // A screen dump that two dumps in a row agree on (a repaint may be under way in one).
  bool Screen(board::Picture* picture);
  // Writes bytes into the reader's UART.
  bool WriteReader(const Bytes& bytes);

  const std::string& sd_image() const { return sd_image_; }
  // The reader's UART here: the pseudo-terminal whose other end QEMU holds.
  const std::string& reader_path() const { return reader_path_; }
  const std::string& dir() const { return dir_; }
  // What the board printed on its console since it booted (kept after Kill).
  std::string ConsoleText() const { return sandbox::ReadFile(dir_ + "/console.log"); }
  // QEMU's output, the console's and the control line's text, for a failure message.
  std::string Diagnosis() const {
    return "QEMU:\n" + sandbox::ReadFile(dir_ + "/qemu.log") + "\nconsole:\n" + ConsoleText() +
           "\ncontrol line:\n" + control_.Printed();
  }

 private:
  pid_t pid_ = -1;
  int qmp_ = -1;
  int reader_ = -1;
  board::Console control_;  // the third UART: the control line (the console goes to a file)
  std::string dir_;
  std::string sd_image_;
  std::string reader_path_;
  int dumps_ = 0;
};

// Copies the image's fresh SD card to path.
bool CopySdImage(const std::string& path);
// A file of the SD card image, read without mounting it (debugfs); false when it is not there.
bool ReadFromImage(const std::string& image, const std::string& path, std::string* content);
// What e2fsck says of a copy of the image once its journal is replayed (as a mount would):
// its exit status (0: clean), and its output in *report.
int CheckImage(const std::string& image, std::string* report);

// Connects to the board's port 1888 (through the forward) once the board's rfidd answers on it;
// -1 on time-out.
int Connect(int timeout_ms = 20000);

// Pixels that differ between two 480x272 screens, each colour taken at RGB565 depth (QEMU widens
// RGB565 by shifting, a PNG snapshot perhaps by replicating bits); -1 when the sizes differ.
// *first: "x,y board RGB vs want RGB" of the first one.
int DifferentPixels(const board::Picture& board, const std::vector<uint8_t>& want_rgb,
                    int want_width, int want_height, std::string* first);

}  // namespace board_test
