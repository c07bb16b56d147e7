/*
 * vt::Screen replays a narrow subset of terminal output: cursor moves, clear, three private modes,
 * 24-bit colours, half blocks, spaces and printable ASCII. It replays them into a grid of cells,
 * each holding an upper colour, a lower colour and a text byte, and reports any other byte as a
 * test failure. Pty opens a pseudo-terminal pair and resizes it. A reader thread appends
 * everything written to the slave side into a buffer under a mutex. Take takes that text back up
 * to a marker it writes itself. Type feeds the master side as keyboard input, and HangUp stops the
 * reader and closes the master.
 */
#include "vt_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "wait.h"

namespace vt {
namespace {

// Written to the slave after the engine's output, it comes out of the master after that output, so
// finding it means everything before it has arrived.
constexpr char kMarker[] = "\x01MARK\x01";
constexpr int kTakeTimeoutMs = 5000;

// Empty fields count as 0: "1;;5" gives {1, 0, 5}, and "" gives {0}. The caller passes only digits
// and ';'.
std::vector<int> Params(const std::string& text) {
  std::vector<int> params;
  int value = 0;
  bool any = false;
  for (char c : text) {
    if (c == ';') {
      params.push_back(any ? value : 0);
      value = 0, any = false;
    } else {
      value = value * 10 + (c - '0'), any = true;
    }
  }
  params.push_back(any ? value : 0);
  return params;
}

}  // namespace

// The cursor and colours persist between calls, so output can be fed in pieces. An escape sequence
// split across two calls, though, fails as cut short.
void Screen::Feed(const std::string& s) {
  size_t i = 0;
  auto put = [&](const Cell& cell) {
    if (row >= rows || column >= columns) {
      ADD_FAILURE() << "drawn outside the terminal at row " << row << ", column " << column;
      return;
    }
    cells[static_cast<size_t>(row) * columns + column] = cell;
    // At the last column with wrapping off the cursor stays, so later cells overwrite that one.
    // With wrapping on it moves past the edge, and the next put is reported as outside the
    // terminal rather than moving to the next row.
    if (column < columns - 1 || wrapping) ++column;
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      if (i + 1 >= s.size() || s[i + 1] != '[') {
        ADD_FAILURE() << "unexpected escape at byte " << i;
        return;
      }
      size_t j = i + 2;
      const bool is_private = j < s.size() && s[j] == '?';
      if (is_private) ++j;
      const size_t params_start = j;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j >= s.size()) {
        ADD_FAILURE() << "escape sequence cut short at byte " << i;
        return;
      }
      const std::vector<int> p = Params(s.substr(params_start, j - params_start));
      const char final = s[j];
      i = j + 1;
      // Private modes 1049, 25 and 7 map to the alternate screen, cursor visibility and wrapping;
      // 'h' sets them and 'l' clears them.
      if (is_private && (final == 'h' || final == 'l')) {
        const bool set = final == 'h';
        for (int mode : p) {
          if (mode == 1049) {
            alternate = set;
          } else if (mode == 25) {
            cursor_visible = set;
          } else if (mode == 7) {
            wrapping = set;
          } else {
            ADD_FAILURE() << "unexpected private mode " << mode;
          }
        }
      } else if (!is_private && final == 'H') {
        // Positions are 1-based, and a missing or 0 parameter means 1: "\x1b[5;10H" puts the
        // cursor at row 4, column 9.
        row = (p.size() > 0 && p[0] > 0 ? p[0] : 1) - 1;
        column = (p.size() > 1 && p[1] > 0 ? p[1] : 1) - 1;
      } else if (!is_private && final == 'J' && p.size() == 1 && p[0] == 2) {
        cells.assign(cells.size(), Cell{});
      } else if (!is_private && final == 'm') {
        for (size_t k = 0; k < p.size(); ++k) {
          if (p[k] == 0) {
            fg = bg = kNone;
          } else if ((p[k] == 38 || p[k] == 48) && k + 4 < p.size() && p[k + 1] == 2) {
            const uint32_t rgb = static_cast<uint32_t>(p[k + 2]) << 16 |
                                 static_cast<uint32_t>(p[k + 3]) << 8 |
                                 static_cast<uint32_t>(p[k + 4]);
            (p[k] == 38 ? fg : bg) = rgb;
            k += 4;
          } else {
            ADD_FAILURE() << "unexpected colour parameter " << p[k];
          }
        }
      } else {
        ADD_FAILURE() << "unexpected sequence ending in '" << final << "'";
      }
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x96 &&
               static_cast<unsigned char>(s[i + 2]) == 0x80) {
      // A half block shows the foreground in its upper pixel row and the background in its lower
      // one. A space shows the background in both.
      put(Cell{fg, bg, 0});
      i += 3;
    } else if (c == ' ') {
      put(Cell{bg, bg, 0});
      ++i;
    } else if (c > ' ' && c < 0x7f) {
      // Text cells get no colour, so DrawnBox leaves them out of the picture.
      put(Cell{kNone, kNone, static_cast<char>(c)});
      ++i;
    } else {
      ADD_FAILURE() << "unexpected byte " << static_cast<int>(c) << " at " << i;
      return;
    }
  }
}

void Screen::DrawnBox(int* left, int* top, int* width, int* height) const {
  // Bounding box of the cells whose upper colour is set. With none, l stays at columns and r at
  // -1, so width comes out as -columns and height as -rows.
  int l = columns, t = rows, r = -1, b = -1;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      if (At(y, x).upper == kNone) continue;
      l = std::min(l, x), r = std::max(r, x), t = std::min(t, y), b = std::max(b, y);
    }
  }
  *left = l, *top = t, *width = r - l + 1, *height = b - t + 1;
}

std::string Screen::RowText(int r) const {
  std::string text;
  // Cells without text, picture cells included, read as spaces.
  for (int x = 0; x < columns; ++x) text += At(r, x).text != 0 ? At(r, x).text : ' ';
  return text;
}

Pty::Pty(int columns, int rows) {
  // O_NOCTTY keeps the pair from becoming the test process's controlling terminal. On any failure
  // the constructor returns early without starting the reader.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
  char name[128];
  if (ptsname_r(master_, name, sizeof name) != 0) return;
  path_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return;
  Resize(columns, rows);
  reader_ = std::thread([this] { Read(); });
}

Pty::~Pty() {
  // The reader polls with a 20 ms timeout, so it sees stop_ promptly. It is joined before the
  // master closes so it never polls a closed descriptor.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void Pty::Resize(int columns, int rows) {
  winsize ws = {};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
}

void Pty::Type(const std::string& bytes) {
  ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

void Pty::Read() {
  char buf[65536];
  while (!stop_) {
    pollfd p = {master_, POLLIN, 0};
    // Read errors and empty reads are ignored; the loop only ends on stop_.
    if (poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) continue;
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(buf, static_cast<size_t>(n));
  }
}

std::string Pty::Take() {
  const std::string marker = kMarker;
  EXPECT_EQ(write(slave_, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
  std::string taken;
  auto arrived = [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t at = received_.find(marker);
    if (at == std::string::npos) return false;
    // The bytes after the marker stay in received_ for the next Take.
    taken = received_.substr(0, at);
    received_.erase(0, at + marker.size());
    return true;
  };
  if (!WaitUntil(arrived, kTakeTimeoutMs, std::chrono::milliseconds(2))) {
    ADD_FAILURE() << "the terminal's output never arrived";
  }
  return taken;
}

void Pty::HangUp() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  // With the master closed, the slave side, which the engines still hold, reports a hang-up.
  // master_ is set to -1 so the destructor does not close it again.
  close(master_);
  master_ = -1;
}

}  // namespace vt
