// A small terminal for the term engine's tests: the pseudo-terminal the engine draws on, read by
// a thread, and a screen that replays the escape sequences the engine is allowed to send.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vt {

constexpr uint32_t kNone = 0xFFFFFFFFu;  // a cell nothing was drawn in

struct Cell {
  uint32_t upper = kNone;  // 0xRRGGBB of the cell's upper and lower pixel
  uint32_t lower = kNone;
  char text = 0;  // a character other than the half block or a space
};

// Replays output: cursor moves (CSI row;col H), 24-bit colours and resets (CSI m), clearing the
// screen (CSI 2J), the private modes 1049 (alternate screen), 25 (cursor) and 7 (wrapping), the
// upper half block and ASCII. Anything else fails the test that fed it.
struct Screen {
  int columns = 0, rows = 0;
  std::vector<Cell> cells;
  int row = 0, column = 0;
  uint32_t fg = kNone, bg = kNone;
  bool alternate = false;
  bool cursor_visible = true;
  bool wrapping = true;

  Screen(int c, int r) : columns(c), rows(r), cells(static_cast<size_t>(c) * r) {}
  void Feed(const std::string& bytes);
  const Cell& At(int r, int c) const { return cells[static_cast<size_t>(r) * columns + c]; }
  // The bounding box of the cells drawn with colours: left, top, width, height.
  void DrawnBox(int* left, int* top, int* width, int* height) const;
  std::string RowText(int r) const;
};

// A pseudo-terminal of the given size whose master side is drained by a thread.
class Pty {
 public:
  Pty(int columns, int rows);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  const std::string& path() const { return path_; }
  int slave() const { return slave_; }  // a descriptor of our own on the terminal
  void Resize(int columns, int rows);
  // Types bytes, as the user at the terminal would.
  void Type(const std::string& bytes);
  // Everything the terminal received since the last call. Writes a marker through our own slave
  // descriptor and waits for it, so all output written before the call is in.
  std::string Take();
  // Closes the master: the terminal hangs up.
  void HangUp();

 private:
  void Read();
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::mutex mutex_;
  std::string received_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace vt
