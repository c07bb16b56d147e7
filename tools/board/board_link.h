// The host's ways into the emulated board: QEMU's machine protocol (QMP: keys, screen dumps, the
// UART's host end, quit), the board's console (what it prints) and its control line (a shell
// without prompt or echo, on the third UART: commands and their output). All are UNIX sockets
// that scripts/board and the board tests give QEMU.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace board {

// A QMP connection, ready for commands (capabilities negotiated). -1 on failure, with why in
// *error.
int QmpConnect(const std::string& socket_path, int timeout_ms, std::string* error);

// Sends one command (a JSON object) and waits for its answer, skipping events. True for
// {"return": ...}, with the whole answer line in *reply; false for an error or a time-out.
bool QmpCommand(int qmp, const std::string& command_json, std::string* reply,
                int timeout_ms = 10000);

// Presses and releases one key; name is a QEMU key code ("1", "kp_multiply", "backspace", "ret").
bool QmpKey(int qmp, const std::string& name);

// The screen as QEMU shows it, into path: PNG when path ends in ".png", else PPM (P6).
bool QmpScreendump(int qmp, const std::string& path);

// The host end (/dev/pts/N) of the character device with this label ("reader"); empty if none.
std::string QmpPtyOf(int qmp, const std::string& label);

// An RGB picture, 8 bits a channel, rows top to bottom.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};
// Reads a binary PPM (P6, maxval 255).
bool ReadPpm(const std::string& path, Picture* out);

// One of the board's serial lines: the console, or the control line.
class Console {
 public:
  ~Console();
  // Connects to QEMU's socket for the line; what the board prints goes to log_path as well when
  // it is not empty.
  bool Open(const std::string& socket_path, const std::string& log_path, int timeout_ms);
  // On the control line: runs command (one line) in the board's shell; its output (standard
  // output and error) in *output. Returns the command's exit status, or -1 when no answer came
  // within timeout_ms (a command that reached the board cut short is not run).
  int Run(const std::string& command, std::string* output, int timeout_ms = 20000);
  // Waits until what the board prints contains text (from now on, or also earlier output when
  // since_open). False on time-out.
  bool WaitFor(const std::string& text, int timeout_ms, bool since_open = false);
  // Everything the board printed since the last Open.
  const std::string& Printed() const { return printed_; }
  void Close();

 private:
  // Reads what arrives within timeout_ms (at most until something came and a pause followed).
  bool Pump(int timeout_ms);

  int fd_ = -1;
  int log_ = -1;
  int next_id_ = 1;
  std::string printed_;
};

}  // namespace board
