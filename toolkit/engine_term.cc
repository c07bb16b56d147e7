// Terminal display and keyboard: the 480x272 screen drawn in a true-colour terminal, two pixel
// rows per character cell with the upper half block (foreground the upper pixel, background the
// lower), scaled down to fit, so the panel can be run over SSH and in CI with no window system.
// The screen is drawn on the terminal named after "term:", else on standard output; keys are read
// from that terminal (standard input when drawing on standard output). Only the cells that differ
// from what was last drawn are sent. A new terminal size is taken at the next frame.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "scoped_fd.h"

namespace kvgui {
namespace {

constexpr int kWidth = 480;
constexpr int kHeight = 272;
// When the terminal does not say its size.
constexpr int kDefaultColumns = 120;
constexpr int kDefaultRows = 35;
constexpr uint32_t kUnknown = 0xFFFFFFFFu;  // no colour drawn (or set) yet; colours are 24-bit
// A lone Esc and the start of a key's escape sequence look alike; the rest of a sequence comes
// within this time, even over a slow link.
constexpr int kEscapeWaitMs = 30;
constexpr int kMaxReadsPerPump = 16;
constexpr size_t kMaxSequence = 32;  // longer escape sequences are not keys we know
constexpr char kHint[] =
    "0-9: digits   * or Enter: call   # or Backspace: erase   q, Esc or Ctrl-C: quit";

// Where the picture sits in the terminal, in cells (0-based).
struct Layout {
  int columns = 0, rows = 0;  // the terminal's size this layout is for; 0: none yet
  int left = 0, top = 0;
  int width = 0, height = 0;  // cells; a cell is one pixel column and two pixel rows
  int hint_row = -1;          // the key hint's row, or -1 when there is no room or no keys
  // The source pixels of each cell column [x_from[c], x_to[c]) and of each pixel row
  // [y_from[r], y_to[r]) (2 * height of them), for area averaging.
  std::vector<int> x_from, x_to, y_from, y_to;
};

enum class KeyState { kGround, kEscape, kCsi, kSs3 };

struct TermState {
  bool display_running = false;
  bool input_running = false;
  int out_fd = -1;
  int in_fd = -1;
  bool own_fd = false;  // out_fd (and in_fd) was opened here
  bool broken = false;  // a write failed: the terminal is gone, nothing more is drawn
  termios display_saved = {};
  bool display_saved_ok = false;
  termios input_saved = {};
  bool input_saved_ok = false;

  std::vector<uint16_t> mirror;  // what present was given, RGB565, kWidth x kHeight
  Layout layout;
  std::vector<uint32_t> upper, lower;  // per cell, the colours last drawn (0xRRGGBB) or kUnknown
  uint32_t sgr_fg = kUnknown, sgr_bg = kUnknown;
  std::string out;

  KeyState key_state = KeyState::kGround;
  size_t sequence_length = 0;
  bool last_was_cr = false;
  bool hung_up = false;
};
TermState term;

// --- writing ---

// Writes everything, or marks the terminal broken. A terminal is written in blocking mode, so a
// short write only means a signal came between.
void Flush() {
  const char* data = term.out.data();
  size_t left = term.out.size();
  while (left > 0 && !term.broken) {
    ssize_t n = write(term.out_fd, data, left);
    if (n > 0) {
      data += n, left -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      // Someone made the terminal non-blocking: wait for room rather than spin.
      pollfd p = {term.out_fd, POLLOUT, 0};
      if (poll(&p, 1, 5000) <= 0) term.broken = true;
    } else if (n == 0 || errno != EINTR) {
      term.broken = true;
    }
  }
  term.out.clear();
}

void Append(const char* text) {
  term.out += text;
}

void AppendNumber(int value) {
  char digits[16];
  snprintf(digits, sizeof digits, "%d", value);
  term.out += digits;
}

void MoveTo(int row, int column) {
  Append("\x1b[");
  AppendNumber(row + 1);
  Append(";");
  AppendNumber(column + 1);
  Append("H");
}

void SetColour(bool foreground, uint32_t rgb) {
  uint32_t& current = foreground ? term.sgr_fg : term.sgr_bg;
  if (current == rgb) return;
  current = rgb;
  Append(foreground ? "\x1b[38;2;" : "\x1b[48;2;");
  AppendNumber(static_cast<int>(rgb >> 16 & 0xFF));
  Append(";");
  AppendNumber(static_cast<int>(rgb >> 8 & 0xFF));
  Append(";");
  AppendNumber(static_cast<int>(rgb & 0xFF));
  Append("m");
}

void ResetColours() {
  Append("\x1b[0m");
  term.sgr_fg = term.sgr_bg = kUnknown;
}

// --- layout and scaling ---

// Cells are about twice as tall as wide, so the two pixels of a cell are about square: the
// picture keeps the screen's shape, fills the terminal's width or height, and is never enlarged.
Layout Fit(int columns, int rows, bool hint) {
  Layout l;
  l.columns = columns, l.rows = rows;
  const bool hint_room = hint && rows > 2;
  const int picture_rows = std::max(1, rows - (hint_room ? 1 : 0));
  l.width = std::clamp(std::min(columns, picture_rows * 2 * kWidth / kHeight), 1, kWidth);
  l.height = std::clamp((l.width * kHeight + kWidth) / (2 * kWidth), 1, picture_rows);
  l.left = std::max(0, (columns - l.width) / 2);
  l.top = std::max(0, (picture_rows - l.height) / 2);
  l.hint_row = hint_room ? l.top + l.height : -1;
  // Each output pixel averages the source box between its edges; at least one pixel wide.
  auto edges = [](int out, int in, std::vector<int>* from, std::vector<int>* to) {
    from->resize(out), to->resize(out);
    for (int i = 0; i < out; ++i) {
      (*from)[i] = i * in / out;
      (*to)[i] = std::max((*from)[i] + 1, (i + 1) * in / out);
    }
  };
  edges(l.width, kWidth, &l.x_from, &l.x_to);
  edges(2 * l.height, kHeight, &l.y_from, &l.y_to);
  return l;
}

// The terminal's size in cells, or the default when it does not say.
void TerminalSize(int* columns, int* rows) {
  winsize ws = {};
  if (ioctl(term.out_fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    *columns = ws.ws_col, *rows = ws.ws_row;
  } else {
    *columns = kDefaultColumns, *rows = kDefaultRows;
  }
}

// The average colour (0xRRGGBB) of the mirror's pixels in the box.
uint32_t AverageColour(int x0, int x1, int y0, int y1) {
  uint32_t r = 0, g = 0, b = 0;
  for (int y = y0; y < y1; ++y) {
    const uint16_t* row = term.mirror.data() + static_cast<size_t>(y) * kWidth;
    for (int x = x0; x < x1; ++x) {
      uint8_t rgb[3];
      RgbFromPixel(PixelFormat::kRGB565, row[x], rgb);
      r += rgb[0], g += rgb[1], b += rgb[2];
    }
  }
  const uint32_t n = static_cast<uint32_t>((x1 - x0) * (y1 - y0));
  return (r + n / 2) / n << 16 | (g + n / 2) / n << 8 | (b + n / 2) / n;
}

// The first and one-past-last index whose source range [from, to) meets [low, high).
void CellRange(const std::vector<int>& from, const std::vector<int>& to, int low, int high,
               int* first, int* last) {
  const int n = static_cast<int>(from.size());
  *first = 0;
  while (*first < n && to[*first] <= low) ++*first;
  *last = *first;
  while (*last < n && from[*last] < high) ++*last;
}

void NewLayout(int columns, int rows) {
  term.layout = Fit(columns, rows, term.input_running);
  const size_t cells = static_cast<size_t>(term.layout.width) * term.layout.height;
  term.upper.assign(cells, kUnknown);
  term.lower.assign(cells, kUnknown);
  ResetColours();
  Append("\x1b[2J");
  if (term.layout.hint_row >= 0) {
    const int room = std::min(columns, static_cast<int>(sizeof kHint - 1));
    MoveTo(term.layout.hint_row, std::max(0, (columns - room) / 2));
    term.out.append(kHint, static_cast<size_t>(room));
  }
}

// Sends the cells in rows [row0, row1) and columns [col0, col1) that differ from what was drawn.
void DrawCells(int row0, int row1, int col0, int col1) {
  const Layout& l = term.layout;
  for (int row = row0; row < row1; ++row) {
    int cursor = -1;  // the column the terminal's cursor is at, when known on this row
    for (int col = col0; col < col1; ++col) {
      const uint32_t up =
          AverageColour(l.x_from[col], l.x_to[col], l.y_from[2 * row], l.y_to[2 * row]);
      const uint32_t low =
          AverageColour(l.x_from[col], l.x_to[col], l.y_from[2 * row + 1], l.y_to[2 * row + 1]);
      const size_t i = static_cast<size_t>(row) * l.width + col;
      if (term.upper[i] == up && term.lower[i] == low) continue;
      term.upper[i] = up, term.lower[i] = low;
      if (cursor != col) MoveTo(l.top + row, l.left + col);
      if (up == low) {
        SetColour(false, up);
        Append(" ");
      } else {
        SetColour(true, up);
        SetColour(false, low);
        Append("\xe2\x96\x80");  // U+2580 upper half block
      }
      cursor = col + 1;
    }
  }
}

void StopInput();

// --- display ---

bool StartDisplay(const char* arg, int* width, int* height, PixelFormat* format, char* error,
                  size_t error_size) {
  if (term.display_running) {
    snprintf(error, error_size, "already started");
    return false;
  }
  ScopedFd opened;
  int fd = STDOUT_FILENO;
  if (arg != nullptr && *arg != 0) {
    opened.fd = open(arg, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (opened.fd < 0) {
      snprintf(error, error_size, "cannot open %s: %s", arg, strerror(errno));
      return false;
    }
    if (!isatty(opened.fd)) {
      snprintf(error, error_size, "%s is not a terminal", arg);
      return false;
    }
    fd = opened.fd;
  } else if (!isatty(fd)) {
    snprintf(error, error_size,
             "standard output is not a terminal (run in one, or name one: term:/dev/tty)");
    return false;
  }
  term = TermState{};
  term.out_fd = fd;
  // Typed keys must not be echoed over the picture, and a stray Ctrl-S must not stop the drawing.
  term.display_saved_ok = tcgetattr(fd, &term.display_saved) == 0;
  if (term.display_saved_ok) {
    termios quiet = term.display_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_iflag &= ~static_cast<tcflag_t>(IXON);
    tcsetattr(fd, TCSANOW, &quiet);
  }
  term.mirror.assign(static_cast<size_t>(kWidth) * kHeight, 0);
  // The alternate screen keeps the user's scroll-back; no cursor, no wrapping at the last column.
  Append("\x1b[?1049h\x1b[?25l\x1b[?7l");
  ResetColours();
  Append("\x1b[2J");
  Flush();
  term.own_fd = opened.fd >= 0;
  opened.Release();
  term.display_running = true;
  *width = kWidth;
  *height = kHeight;
  *format = PixelFormat::kRGB565;
  return true;
}

void Present(const uint8_t* frame, int pitch, const RECT& changed) {
  if (!term.display_running || term.broken) return;
  const int x0 = std::max(0, changed.left), x1 = std::min(kWidth, changed.right);
  const int y0 = std::max(0, changed.top), y1 = std::min(kHeight, changed.bottom);
  for (int y = y0; y < y1 && x0 < x1; ++y) {
    memcpy(term.mirror.data() + static_cast<size_t>(y) * kWidth + x0,
           frame + static_cast<size_t>(y) * pitch + static_cast<size_t>(x0) * 2,
           static_cast<size_t>(x1 - x0) * 2);
  }
  int columns = 0, rows = 0;
  TerminalSize(&columns, &rows);
  const Layout& l = term.layout;
  if (columns != l.columns || rows != l.rows) {
    NewLayout(columns, rows);
    DrawCells(0, l.height, 0, l.width);
  } else if (x0 < x1 && y0 < y1) {
    int col0, col1, row0, row1;
    CellRange(l.x_from, l.x_to, x0, x1, &col0, &col1);
    CellRange(l.y_from, l.y_to, y0, y1, &row0, &row1);
    DrawCells(row0 / 2, (row1 + 1) / 2, col0, col1);
  }
  Flush();
}

void StopDisplay() {
  if (!term.display_running) return;
  StopInput();  // its terminal settings sit on top of the display's
  term.display_running = false;
  Append("\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l");
  Flush();
  // TCSANOW: waiting for the output to drain could wait for ever on a terminal nobody reads.
  if (term.display_saved_ok) tcsetattr(term.out_fd, TCSANOW, &term.display_saved);
  if (term.own_fd) close(term.out_fd);
  term = TermState{};
}

// --- input ---

void Press(const InputSink& sink, int code) {
  sink.key(code, true);
  sink.key(code, false);
}

// One byte from the terminal. Escape sequences (arrow and function keys) are skipped whole.
void Decode(uint8_t c, const InputSink& sink) {
  switch (term.key_state) {
    case KeyState::kEscape:
      if (c == 0x1b) {  // Esc, Esc
        sink.close();
        return;
      }
      term.key_state = c == '[' ? KeyState::kCsi : c == 'O' ? KeyState::kSs3 : KeyState::kGround;
      term.sequence_length = 0;
      return;  // anything else: Alt with a key
    case KeyState::kCsi:
      // Parameter and intermediate bytes, then one final byte.
      if (c >= 0x20 && c <= 0x3F && ++term.sequence_length < kMaxSequence) return;
      term.key_state = KeyState::kGround;
      return;
    case KeyState::kSs3:
      term.key_state = KeyState::kGround;
      return;
    case KeyState::kGround:
      break;
  }
  const bool after_cr = term.last_was_cr;
  term.last_was_cr = c == '\r';
  if ((c >= '0' && c <= '9') || c == '*' || c == '#') {
    Press(sink, c);
  } else if (c == '\r' || (c == '\n' && !after_cr)) {
    Press(sink, '*');
  } else if (c == 0x7f || c == 0x08) {
    Press(sink, '#');
  } else if (c == 0x03 || c == 0x04 || c == 'q' || c == 'Q') {
    sink.close();
  } else if (c == 0x1b) {
    term.key_state = KeyState::kEscape;
  }
}

// The terminal is gone (its master closed, the SSH link dropped): the panel is asked to close
// once, and the descriptor is no longer polled, as it would poll readable for ever.
void HangUp(const InputSink& sink) {
  term.hung_up = true;
  sink.close();
}

bool StartInput(const char* arg, char* error, size_t error_size) {
  if (!term.display_running) {
    snprintf(error, error_size, "needs the term display (KVGUI_DISPLAY=term)");
    return false;
  }
  if (term.input_running) {
    snprintf(error, error_size, "already started");
    return false;
  }
  if (arg != nullptr && *arg != 0) {
    snprintf(error, error_size, "takes no argument (keys come from the display's terminal)");
    return false;
  }
  const int fd = term.own_fd ? term.out_fd : STDIN_FILENO;
  if (!isatty(fd)) {
    snprintf(error, error_size,
             "standard input is not a terminal (KVGUI_INPUT=none draws without keys)");
    return false;
  }
  termios raw = {};
  if (tcgetattr(fd, &raw) != 0) {
    snprintf(error, error_size, "cannot read the terminal's settings: %s", strerror(errno));
    return false;
  }
  term.input_saved = raw;
  // Every key as it is typed: no line editing, no echo, and Ctrl-C as a key rather than a signal,
  // so that it closes the panel through its window and the terminal is restored. Reads never
  // wait; poll says when there is something.
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) {
    snprintf(error, error_size, "cannot set the terminal's mode: %s", strerror(errno));
    return false;
  }
  term.input_saved_ok = true;
  term.in_fd = fd;
  term.key_state = KeyState::kGround;
  term.last_was_cr = false;
  term.hung_up = false;
  term.input_running = true;
  return true;
}

int InputFd() {
  return term.input_running && !term.hung_up ? term.in_fd : -1;
}

void Pump(const InputSink& sink) {
  if (!term.input_running || term.hung_up) return;
  for (int i = 0; i < kMaxReadsPerPump; ++i) {
    pollfd p = {term.in_fd, POLLIN, 0};
    const int ready = poll(&p, 1, term.key_state == KeyState::kEscape ? kEscapeWaitMs : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready == 0) {
      // Nothing followed the Esc: it was the key itself.
      if (term.key_state == KeyState::kEscape) {
        term.key_state = KeyState::kGround;
        sink.close();
      }
      return;
    }
    if ((p.revents & POLLIN) != 0) {
      uint8_t bytes[256];
      const ssize_t n = read(term.in_fd, bytes, sizeof bytes);
      if (n > 0) {
        for (ssize_t k = 0; k < n; ++k) Decode(bytes[k], sink);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // With no bytes waiting a read gives 0 (another reader took them): that is an end only
      // when poll also said the other side hung up.
      if (n == 0 && (p.revents & POLLHUP) == 0) return;
    } else if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
      return;
    }
    HangUp(sink);
    return;
  }
}

void StopInput() {
  if (!term.input_running) return;
  term.input_running = false;
  if (term.input_saved_ok) tcsetattr(term.in_fd, TCSANOW, &term.input_saved);
  term.input_saved_ok = false;
  term.in_fd = -1;
}

}  // namespace

const DisplayEngine kTermDisplay = {"term", StartDisplay, Present, StopDisplay};
const InputEngine kTermInput = {"term", StartInput, InputFd, Pump, StopInput};

}  // namespace kvgui
