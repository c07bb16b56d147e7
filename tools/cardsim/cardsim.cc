// cardsim: a card reader on a pseudo-terminal, for the tests and for running the door station on a
// desk. rfidd opens the slave side as its serial port; cardsim writes 12-byte card frames into the
// master side, and on request the faults real readers show.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire_format.h"

namespace {

// One card frame, as BuildFrame fills it at kStxAt, the site and card digits, kUnreadAt and
// kEtxAt. The help text describes its twelve bytes.
constexpr int kFrameSize = kSerialFrameSize;
// The longest partial line that RunStandardInput keeps. It also caps raw at 2 * kMaxLine hex
// digits, which is at most 1024 bytes.
constexpr size_t kMaxLine = 1024;
// Upper bound for the pauses of sleep, split and hold. ParseDecimal checks it before anything is
// written.
constexpr long kMaxPauseMs = 60000;
// Upper bound for hold's N; ParseDecimal refuses anything larger.
constexpr long kMaxRepeats = 1000;
constexpr int kDrainMs = 10000;  // the reader side may take long per frame: it runs scripts
// QEMU takes what is written into its end of a UART only while it sees that end open, and it
// looks once a second: a --device line stays open this long after the last write.
constexpr int kDeviceSettleMs = 1200;

// Printed only for -h. CommandHelp prints the shorter list built from kCommands instead.
const char* const kHelp =
    R"(NAME
    cardsim - a serial card reader on a pseudo-terminal, for rfidd

SYNOPSIS
    cardsim [OPTION]...

DESCRIPTION
    cardsim opens a pseudo-terminal and prints the path of its slave side (/dev/pts/N)
    as the first line of standard output: give that path to rfidd as its serial device.
    With --device it writes into an existing terminal instead (and prints its path).
    It then writes card frames into the line as its commands say. Each frame is 12
    bytes: STX (0x02), the site number and the card number as four upper-case
    hexadecimal digits each, the two characters "00", ETX (0x03). rfidd turns site and
    card into the ten-digit card code "%05d%05d": site 00DF and card 2C04 give
    0022311268.

    Without -c or --card, commands are read from standard input, one a line, until
    "quit" or the end of the input. After each command a line on standard output says
    what was written. A pseudo-terminal has no baud rate: the bytes of a frame arrive
    together, as the line at 19200 baud would deliver them within 7 ms.

    Frames written before rfidd has opened the line would be thrown away when it sets
    the line up, so cardsim waits with the first frame until the line is in raw mode
    (see --wait). The master side stays open as long as cardsim runs; when cardsim
    ends, rfidd's serial port hangs up as if the reader had been unplugged.

COMMANDS
    card SITE CARD
    card SITECARD
        A card frame. SITE and CARD in hexadecimal, one to four digits each, "0x"
        allowed: card 00DF 2C04, card DF 0x2c04, card 00DF2C04.

    code SITE CARD
    code CODE
        The same in decimal: code 223 11268, or the ten-digit code 0022311268.

    bad-stx [SITE CARD]
        The frame with 0x00 in place of STX. rfidd logs the 12 bytes and drops them.

    bad-etx [SITE CARD]
        The frame with CR (0x0D) in place of ETX. rfidd logs and drops it.

    ghost
        Twelve zero bytes, as a reader gives on noise. rfidd logs and drops them.

    split SITE CARD [MS]
        The frame in two writes: STX and the site digits (5 bytes), a pause of MS
        milliseconds (default 1500), the other 7 bytes. rfidd's read returns 1 s after
        the last byte that came: with a pause over 1 s it gets two short reads and
        drops both, so the card is lost; with a pause under 1 s (split 00DF 2C04 200)
        the read waits for all 12 bytes and the card is read normally.

    hold SITE CARD N [MS]
        The same frame N times (1 to 1000), MS milliseconds apart (default 300), as a
        reader repeats a card held to it. rfidd handles every frame (its short-notice
        script runs for each); the event a client fetches is the newest one.

    raw HEX...
        The bytes given in hexadecimal, as they are.

    sleep MS
        Pause (at most 60000 ms); for scripted input.

    help
        List the commands.

    quit
        End cardsim.

    SITE and CARD of bad-stx and bad-etx default to the last card written
    (0001 0001 before the first).

OPTIONS
    -c, --command COMMAND  run COMMAND; repeatable, in order. cardsim then ends,
                           unless -i is given
        --card SITE:CARD   the same as -c "card SITE CARD"
    -i, --interactive      after the -c commands, read commands from standard input
    -l, --link PATH        make PATH a symbolic link to the slave side, removed at the
                           end; an existing symbolic link there is replaced
    -d, --device PATH      write into the terminal PATH instead of a pseudo-terminal of
                           its own: the host end of an emulated board's UART (QEMU's
                           /dev/pts/N). It is set to raw mode; there is nothing to wait
                           for before the first frame, and the line stays open 1.2 s after
                           the last one (QEMU reads only while it sees its line open)
    -w, --wait MS          wait up to MS milliseconds (default 10000) before the first
                           frame for the line to be opened in raw mode; then write
                           anyway, with a warning. 0: do not wait
    -h, --help             show this text

    Before ending, cardsim waits (up to 10 s) until rfidd has read every byte written.
    SIGINT (Ctrl-C), SIGTERM and SIGHUP end it at once.

EXIT STATUS
    0   every command was carried out
    1   a command was wrong (the others were carried out)
    2   wrong command line, or the pseudo-terminal (or --device) cannot be used

EXAMPLES
    cardsim --link /tmp/cardreader &     rfidd /tmp/cardreader
    cardsim --device /dev/pts/3 --card 00DF:2C04      (scripts/board prints the path)
    printf 'card 00DF 2C04\nghost\nsplit 0007 002A\n' | cardsim
    cardsim --card 00DF:2C04 -c "hold 0007 002A 5 200" -c "code 0022311268"
)";

// SIGINT, SIGTERM and SIGHUP, read from a descriptor so that every wait can end on them.
int signal_fd = -1;
// Set by WaitFor once signal_fd is readable, and never cleared. The signal is not read from the
// descriptor, so every later poll would see it ready anyway.
bool stop_requested = false;

// Either the pseudo-terminal master from OpenLine or the terminal from OpenDevice. Every byte is
// written here, and in both cases the descriptor is non-blocking.
int master_fd = -1;
// Held open so that the line stays set up between two runs of rfidd, and to see what rfidd has
// not read yet.
int slave_fd = -1;
// Printed as the first line of output. It is the target of the --link symlink, and RemoveLink
// compares the link against it.
std::string slave_path;
std::string link_path;
// Set by --wait, from 0 to 600000. WaitForReaderSide uses it only before the first write.
long wait_ms = 10000;
// Set once WaitForReaderSide has run, or from the start with --device, so the raw-mode wait
// happens at most once in a run.
bool line_checked = false;
// What bad-stx and bad-etx use when given no arguments. card, code and hold update it only after
// their write succeeded.
unsigned last_site = 1, last_card = 1;
// Counts Complain calls and failed writes. Any count above zero makes the exit status 1.
int errors = 0;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd (if not -1) has events, a stop signal comes or ms pass (-1: no limit). Returns
// true when fd is ready.
bool WaitFor(int fd, short events, long ms) {
  // With ms of -1, poll gets -1 and has no limit. Otherwise the time left is worked out again on
  // each pass, so a retry after EINTR does not push the deadline back.
  int64_t end = NowMs() + ms;
  for (;;) {
    if (stop_requested) return false;
    struct pollfd p[2] = {{signal_fd, POLLIN, 0}, {fd, events, 0}};
    int64_t left = ms < 0 ? -1 : end - NowMs();
    if (ms >= 0 && left < 0) left = 0;
    // With fd -1 only the signal descriptor is polled, which makes WaitFor an interruptible sleep
    // for Pause.
    int r = poll(p, fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // The pending signal stays unread in signal_fd. The flag records it, and each later call
    // returns at the top before polling.
    if (p[0].revents != 0) stop_requested = true;
    if (stop_requested) return false;
    if (fd >= 0 && p[1].revents != 0) return true;
    if (r == 0) return false;
  }
}

// Sleeps ms milliseconds; false when a signal asked to stop.
bool Pause(long ms) {
  // The result is ignored: with fd -1 the wait can only time out or see a signal, and
  // stop_requested tells the two apart.
  WaitFor(-1, 0, ms);
  return !stop_requested;
}

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Flushing after every line lets a reader on a pipe see each message at once, starting with the
// slave path on the first line.
void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  putchar('\n');
  fflush(stdout);
}

void Complain(const char* where, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The message is cut at 511 characters. Every call counts toward exit status 1, even though
// cardsim goes on.
void Complain(const char* where, const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  fprintf(stderr, "cardsim: %s: %s\n", where, message);
  ++errors;
}

// Upper-case pairs joined by single spaces: the bytes 0x02 and 0x30 give "02 30". part holds a
// space, two digits and the terminator.
std::string Hex(const uint8_t* data, size_t n) {
  std::string s;
  char part[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", data[i]);
    s += part;
  }
  return s;
}

// The reader side is ready once it has taken the line out of canonical mode: rfidd does that in
// one call that also throws away whatever was written before.
bool LineIsRaw() {
  // A pseudo-terminal's master and slave share one set of attributes, so reading them through
  // master_fd shows the mode rfidd set on the slave.
  struct termios tio;
  return tcgetattr(master_fd, &tio) == 0 && (tio.c_lflag & ICANON) == 0;
}

void WaitForReaderSide() {
  if (line_checked) return;
  line_checked = true;
  // The line is checked every 10 ms. With wait_ms 0, the first failed check ends the wait at once
  // and no warning is printed.
  int64_t end = NowMs() + wait_ms;
  while (!LineIsRaw()) {
    if (NowMs() >= end) {
      if (wait_ms > 0) {
        fprintf(stderr, "cardsim: %s was not opened in raw mode within %ld ms; writing anyway\n",
                slave_path.c_str(), wait_ms);
      }
      return;
    }
    // A stop signal ends the wait early; the poll in WriteBytes then returns false for it.
    if (!Pause(10)) return;
  }
}

bool WriteBytes(const uint8_t* data, size_t n) {
  // Whichever command writes first, the wait for the reader side comes before its first byte.
  WaitForReaderSide();
  while (n > 0) {
    // The line's buffer fills up when nobody reads it; a signal must still end cardsim.
    if (!WaitFor(master_fd, POLLOUT, -1)) return false;
    ssize_t w = write(master_fd, data, n);
    // EAGAIN can still follow POLLOUT when the buffer filled in between; the loop then polls
    // again.
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w < 0) {
      fprintf(stderr, "cardsim: write to the line: %s\n", strerror(errno));
      ++errors;
      return false;
    }
    // Partial writes move through the buffer, so one frame may reach the line in several pieces
    // when the buffer is nearly full.
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void BuildFrame(unsigned site, unsigned card, uint8_t out[kFrameSize]) {
  char text[16];
  // %04X gives exactly four digits for values up to 0xFFFF, which both parsers enforce: site 0xDF
  // and card 0x2C04 give "00DF2C04".
  snprintf(text, sizeof text, "%04X%04X", site, card);
  out[kStxAt] = kStx;
  // Copies the eight digits without the terminator that snprintf added.
  memcpy(out + kSiteTextAt, text, 2 * kNumberTextSize);
  out[kUnreadAt] = '0';
  out[kUnreadAt + 1] = '0';
  out[kEtxAt] = kEtx;
}

// One to four hexadecimal digits, "0x" allowed.
bool ParseHexValue(const std::string& text, unsigned* out) {
  std::string t = text;
  // The prefix is removed only when digits follow it, so "0x" on its own stays and fails the digit
  // check.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  // One to four digits keep the value within 0xFFFF: "00DF" gives 223, and "12345" is refused.
  if (t.empty() || t.size() > 4) return false;
  for (char c : t) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  }
  *out = static_cast<unsigned>(strtoul(t.c_str(), nullptr, 16));
  return true;
}

bool ParseDecimal(const std::string& text, unsigned long max, unsigned long* out) {
  // Up to ten digits with leading zeros allowed, so "00223" gives 223. The caller's max is checked
  // after the conversion.
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  *out = strtoul(text.c_str(), nullptr, 10);
  return *out <= max;
}

// SITE CARD in hexadecimal from args[first], as two words or one of eight digits.
bool ParseHexCard(const char* where, const std::vector<std::string>& args, size_t first,
                  unsigned* site, unsigned* card, size_t* used) {
  // An eight-digit word counts as SITECARD only when it is the last word: "00DF2C04" gives 00DF
  // and 2C04. With more words after it, the two-word branch sees eight digits and fails, so split
  // and hold need SITE and CARD as two words.
  if (args.size() > first && args[first].size() == 8 && args.size() == first + 1) {
    if (ParseHexValue(args[first].substr(0, 4), site) &&
        ParseHexValue(args[first].substr(4), card)) {
      *used = 1;
      return true;
    }
  } else if (args.size() >= first + 2 && ParseHexValue(args[first], site) &&
             ParseHexValue(args[first + 1], card)) {
    *used = 2;
    return true;
  }
  // One complaint for either shape. Callers then return true, so a bad line does not end cardsim.
  Complain(where, "%s: expected SITE CARD in hexadecimal, e.g. 00DF 2C04", args[0].c_str());
  return false;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  for (;;) {
    // Space, tab and CR separate words, so a CR before the newline disappears here. No word is
    // ever empty.
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string::npos) return words;
    size_t end = line.find_first_of(" \t\r", at);
    words.push_back(line.substr(at, end == std::string::npos ? end : end - at));
    at = end;
  }
}

// %05u%05u prints the decimal code described in the help: site 0x00DF and card 0x2C04 give
// 0022311268.
bool SendCard(const char* name, unsigned site, unsigned card) {
  uint8_t frame[kFrameSize];
  BuildFrame(site, card, frame);
  if (!WriteBytes(frame, kFrameSize)) return false;
  // Updated only after every byte went out, so after a failed card, bad-stx still uses the
  // previous one.
  last_site = site;
  last_card = card;
  Say("%s %04X %04X code %05u%05u: %s", name, site, card, site, card,
      Hex(frame, kFrameSize).c_str());
  return true;
}

// The commands. Each gets the words of its line, its name first, and returns false when cardsim
// is to end (quit, or a signal); a wrong command is complained about and cardsim goes on.
using CommandWords = std::vector<std::string>;

bool CommandCard(const char* where, const CommandWords& a) {
  unsigned site, card;
  size_t used;
  if (!ParseHexCard(where, a, 1, &site, &card, &used)) return true;
  if (a.size() != 1 + used) {
    Complain(where, "card: expected SITE CARD in hexadecimal, e.g. 00DF 2C04");
    return true;
  }
  // False only when the write failed because of a stop signal. A write that failed for another
  // reason is already counted in errors, and cardsim goes on.
  return SendCard("card", site, card) || !stop_requested;
}

bool CommandCode(const char* where, const CommandWords& a) {
  unsigned long s = 0, c = 0;
  bool ok = false;
  // A ten-digit word is cut five and five: 0022311268 gives site 223 and card 11268. Each half is
  // checked against 65535, so it fits four hex digits.
  if (a.size() == 2 && a[1].size() == 10) {
    ok = ParseDecimal(a[1].substr(0, 5), 65535, &s) && ParseDecimal(a[1].substr(5), 65535, &c);
  } else if (a.size() == 3) {
    ok = ParseDecimal(a[1], 65535, &s) && ParseDecimal(a[2], 65535, &c);
  }
  if (!ok) {
    Complain(where, "code: expected SITE CARD in decimal (0 to 65535) or a ten-digit code");
    return true;
  }
  return SendCard("card", static_cast<unsigned>(s), static_cast<unsigned>(c)) || !stop_requested;
}

// bad-stx and bad-etx.
bool CommandBadFrame(const char* where, const CommandWords& a) {
  const std::string& cmd = a[0];
  // Without arguments, the last card written is used again.
  unsigned site = last_site, card = last_card;
  size_t used;
  if (a.size() > 1) {
    if (!ParseHexCard(where, a, 1, &site, &card, &used)) return true;
    if (a.size() != 1 + used) {
      Complain(where, "%s: expected [SITE CARD] in hexadecimal", cmd.c_str());
      return true;
    }
  }
  uint8_t frame[kFrameSize];
  BuildFrame(site, card, frame);
  if (cmd == "bad-stx") frame[kStxAt] = 0x00;
  if (cmd == "bad-etx") frame[kEtxAt] = '\r';
  // A failed write ends cardsim only when a stop signal caused it.
  if (!WriteBytes(frame, kFrameSize)) return !stop_requested;
  Say("%s %04X %04X: %s", cmd.c_str(), site, card, Hex(frame, kFrameSize).c_str());
  return true;
}

bool CommandGhost(const char* where, const CommandWords& a) {
  if (a.size() != 1) {
    Complain(where, "ghost takes no arguments");
    return true;
  }
  // All zero: no STX, no digits, no ETX.
  uint8_t frame[kFrameSize] = {};
  if (!WriteBytes(frame, kFrameSize)) return !stop_requested;
  Say("ghost: %s", Hex(frame, kFrameSize).c_str());
  return true;
}

bool CommandSplit(const char* where, const CommandWords& a) {
  unsigned site, card;
  size_t used;
  unsigned long pause = 1500;
  if (!ParseHexCard(where, a, 1, &site, &card, &used)) return true;
  // The optional pause is the one word after SITE CARD; any more words are refused.
  if (a.size() > 2 + used ||
      (a.size() == 2 + used && !ParseDecimal(a[1 + used], kMaxPauseMs, &pause))) {
    Complain(where, "split: expected SITE CARD [MS], MS at most %ld", kMaxPauseMs);
    return true;
  }
  uint8_t frame[kFrameSize];
  BuildFrame(site, card, frame);
  // STX and the site digits first.
  constexpr size_t kFirst = kCardTextAt;
  if (!WriteBytes(frame, kFirst)) return !stop_requested;
  // A stop signal during the pause ends cardsim with only the first part written.
  if (!Pause(static_cast<long>(pause))) return false;
  if (!WriteBytes(frame + kFirst, kFrameSize - kFirst)) return !stop_requested;
  Say("split %04X %04X: %s | %lu ms | %s", site, card, Hex(frame, kFirst).c_str(), pause,
      Hex(frame + kFirst, kFrameSize - kFirst).c_str());
  return true;
}

bool CommandHold(const char* where, const CommandWords& a) {
  unsigned site, card;
  size_t used;
  unsigned long repeats = 0, every = 300;
  if (!ParseHexCard(where, a, 1, &site, &card, &used)) return true;
  size_t n = 1 + used;
  // N is required and MS is optional: "hold 0007 002A" is refused, while "hold 0007 002A 5 200"
  // sends five frames.
  if (a.size() < n + 1 || a.size() > n + 2 || !ParseDecimal(a[n], kMaxRepeats, &repeats) ||
      repeats < 1 || (a.size() == n + 2 && !ParseDecimal(a[n + 1], kMaxPauseMs, &every))) {
    Complain(where, "hold: expected SITE CARD N [MS], N from 1 to %ld", kMaxRepeats);
    return true;
  }
  uint8_t frame[kFrameSize];
  BuildFrame(site, card, frame);
  // There is no pause before the first frame, so N frames take (N-1)*MS: five at 200 ms take 800
  // ms plus the writes.
  for (unsigned long i = 0; i < repeats; ++i) {
    if (i > 0 && !Pause(static_cast<long>(every))) return false;
    if (!WriteBytes(frame, kFrameSize)) return !stop_requested;
  }
  // Set only after all repeats went out, so a stop partway through leaves the last card unchanged.
  last_site = site;
  last_card = card;
  Say("hold %04X %04X code %05u%05u: %lu frames %lu ms apart: %s", site, card, site, card, repeats,
      every, Hex(frame, kFrameSize).c_str());
  return true;
}

bool CommandRaw(const char* where, const CommandWords& a) {
  std::vector<uint8_t> bytes;
  std::string digits;
  // The words are joined before pairing, so "raw 0 230 03" gives the same bytes as "raw 02 30 03".
  for (size_t i = 1; i < a.size(); ++i) digits += a[i];
  // The digits must be even in number and at most 2048. Each pair is checked before conversion, so
  // strtoul sees only hex digits.
  bool ok = !digits.empty() && digits.size() % 2 == 0 && digits.size() <= 2 * kMaxLine;
  for (size_t i = 0; ok && i < digits.size(); i += 2) {
    ok = isxdigit(static_cast<unsigned char>(digits[i])) &&
         isxdigit(static_cast<unsigned char>(digits[i + 1]));
    if (ok)
      bytes.push_back(static_cast<uint8_t>(strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  if (!ok) {
    Complain(where, "raw: expected bytes in hexadecimal, e.g. raw 02 30 03");
    return true;
  }
  if (!WriteBytes(bytes.data(), bytes.size())) return !stop_requested;
  Say("raw: %s", Hex(bytes.data(), bytes.size()).c_str());
  return true;
}

bool CommandSleep(const char* where, const CommandWords& a) {
  unsigned long ms;
  if (a.size() != 2 || !ParseDecimal(a[1], kMaxPauseMs, &ms)) {
    Complain(where, "sleep: expected MS, at most %ld", kMaxPauseMs);
    return true;
  }
  // Pause returns false only on a stop signal, which ends cardsim the same way quit does.
  return Pause(static_cast<long>(ms));
}

// Used for both quit and exit; returning false makes every caller stop running commands.
bool CommandQuit(const char*, const CommandWords&) {
  return false;
}

// Declared ahead because its body walks kCommands, which refers to it.
bool CommandHelp(const char*, const CommandWords&);

struct Command {
  const char* name;
  const char* usage;  // as help lists it; null: not listed
  bool (*run)(const char* where, const CommandWords& words);
};

// Searched in order for an exact name. bad-stx and bad-etx share one handler, which tells them
// apart by a[0].
const Command kCommands[] = {
    {"card", "card SITE CARD", CommandCard},
    {"code", "code SITE CARD", CommandCode},
    {"bad-stx", "bad-stx [SITE CARD]", CommandBadFrame},
    {"bad-etx", "bad-etx [SITE CARD]", CommandBadFrame},
    {"ghost", "ghost", CommandGhost},
    {"split", "split SITE CARD [MS]", CommandSplit},
    {"hold", "hold SITE CARD N [MS]", CommandHold},
    {"raw", "raw HEX...", CommandRaw},
    {"sleep", "sleep MS", CommandSleep},
    {"quit", "quit", CommandQuit},
    {"exit", nullptr, CommandQuit},
    {"help", nullptr, CommandHelp},
};

// Lists only the entries that have a usage string, so exit and help stay out of the list.
bool CommandHelp(const char*, const CommandWords&) {
  std::string list;
  for (const Command& c : kCommands) {
    if (c.usage == nullptr) continue;
    if (!list.empty()) list += ", ";
    list += c.usage;
  }
  Say("commands: %s", list.c_str());
  return true;
}

// Runs one command line. False when cardsim is to end (quit, or a signal).
bool RunCommand(const char* where, const std::string& line) {
  CommandWords a = Words(line);
  // Empty lines and lines whose first word starts with # are skipped without an error, so scripts
  // can carry comments.
  if (a.empty() || a[0][0] == '#') return true;
  for (const Command& c : kCommands) {
    if (a[0] == c.name) return c.run(where, a);
  }
  Complain(where, "unknown command \"%s\" (help lists them)", a[0].c_str());
  return true;
}

// Reads command lines from standard input until the end, quit or a signal.
void RunStandardInput() {
  std::string pending;
  long line_number = 0;
  char buf[512];
  for (;;) {
    size_t nl;
    // All complete lines run before more is read, so several lines that arrive together run in
    // order. Blank lines still advance the line number.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::string where = "line " + std::to_string(++line_number);
      if (!RunCommand(where.c_str(), line)) return;
    }
    // A partial line longer than kMaxLine is thrown away and counts as one error.
    if (pending.size() > kMaxLine) {
      Complain(("line " + std::to_string(++line_number)).c_str(), "longer than %zu bytes",
               kMaxLine);
      pending.clear();
    }
    // Descriptor 0 is standard input. A stop signal returns here, and the leftover partial line is
    // not run.
    if (!WaitFor(0, POLLIN, -1)) return;
    ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read of zero bytes is the end of input; a read error also ends the loop.
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
  }
  // A last line without its newline still counts.
  if (!pending.empty() && !stop_requested) {
    std::string where = "line " + std::to_string(++line_number);
    RunCommand(where.c_str(), pending);
  }
}

// Gives rfidd the time to read what was written: closing the master throws unread bytes away.
// On a device, what waits is the output not yet taken by the other end.
void Drain() {
  int64_t end = NowMs() + kDrainMs;
  int quiet = 0;
  // Two empty counts in a row, 20 ms apart, count as drained, so a single empty moment between two
  // reads does not end the wait. After kDrainMs the drain gives up.
  while (quiet < 2 && NowMs() < end) {
    int unread = 0;
    // With a pseudo-terminal, FIONREAD on the held slave counts the bytes rfidd has not read. With
    // --device there is no slave, so the master's output queue is measured instead. A failed ioctl
    // ends the wait.
    if (slave_fd >= 0 ? ioctl(slave_fd, FIONREAD, &unread) != 0
                      : ioctl(master_fd, TIOCOUTQ, &unread) != 0)
      return;
    quiet = unread == 0 ? quiet + 1 : 0;
    if (!Pause(20)) return;
  }
}

bool OpenLine() {
  master_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_fd < 0 || grantpt(master_fd) != 0 || unlockpt(master_fd) != 0) return false;
  // Writes wait in poll, where a signal can end them.
  fcntl(master_fd, F_SETFL, O_NONBLOCK);
  char name[128];
  if (ptsname_r(master_fd, name, sizeof name) != 0) return false;
  slave_path = name;
  // O_NOCTTY keeps the new terminal from becoming cardsim's controlling terminal.
  slave_fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  return slave_fd >= 0;
}

// The line is a terminal that already exists: bytes must pass it unchanged.
bool OpenDevice(const char* path) {
  // Non-blocking from the start, like the pseudo-terminal master, so writes wait in WriteBytes's
  // poll.
  master_fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (master_fd < 0) return false;
  struct termios tio;
  if (tcgetattr(master_fd, &tio) != 0) return false;
  // Raw mode turns off canonical input, echo and output processing, so the CR of bad-etx and zero
  // bytes pass through unchanged.
  cfmakeraw(&tio);
  if (tcsetattr(master_fd, TCSANOW, &tio) != 0) return false;
  slave_path = path;
  // There is no reader side to wait for, so the raw-mode wait is marked as done.
  line_checked = true;
  return true;
}

bool MakeLink() {
  // Only a symbolic link is replaced: a regular file of that name may be someone's data.
  char target[256];
  // readlink succeeds only on a symbolic link, so nothing else is removed. If another file is
  // there, symlink fails and --link is given up.
  if (readlink(link_path.c_str(), target, sizeof target) >= 0) unlink(link_path.c_str());
  if (symlink(slave_path.c_str(), link_path.c_str()) == 0) return true;
  fprintf(stderr, "cardsim: cannot make the link %s: %s\n", link_path.c_str(), strerror(errno));
  // Cleared so that RemoveLink leaves that path alone at exit.
  link_path.clear();
  return false;
}

void RemoveLink() {
  if (link_path.empty()) return;
  char target[256];
  // One byte is kept free for the terminator, which readlink does not write.
  ssize_t n = readlink(link_path.c_str(), target, sizeof target - 1);
  if (n < 0) return;
  target[n] = 0;
  // Removed only while it still points to our slave, so a link that another run made there
  // meanwhile stays.
  if (slave_path == target) unlink(link_path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  enum { kCard = 256 };
  static const struct option kLong[] = {
      {"command", required_argument, nullptr, 'c'}, {"card", required_argument, nullptr, kCard},
      {"interactive", no_argument, nullptr, 'i'},   {"link", required_argument, nullptr, 'l'},
      {"device", required_argument, nullptr, 'd'},  {"wait", required_argument, nullptr, 'w'},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
  std::vector<std::string> commands;
  bool interactive = false;
  const char* device = nullptr;
  // opterr 0 and the leading ':' in the option string make getopt_long return ':' for a missing
  // value and '?' for an unknown option. Both are reported below with status 2.
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, ":c:id:l:w:h", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'c':
        commands.push_back(optarg);
        break;
      case kCard: {
        std::string v = optarg;
        size_t colon = v.find(':');
        if (colon == std::string::npos) {
          fprintf(stderr, "cardsim: --card %s: expected SITE:CARD, e.g. 00DF:2C04\n", optarg);
          return 2;
        }
        // "00DF:2C04" becomes the line "card 00DF 2C04". It runs in order among the -c commands
        // and is checked by CommandCard like any other.
        commands.push_back("card " + v.substr(0, colon) + " " + v.substr(colon + 1));
        break;
      }
      case 'i':
        interactive = true;
        break;
      case 'l':
        link_path = optarg;
        break;
      case 'd':
        device = optarg;
        break;
      case 'w': {
        unsigned long ms;
        if (!ParseDecimal(optarg, 600000, &ms)) {
          fprintf(stderr, "cardsim: --wait %s: expected milliseconds, at most 600000\n", optarg);
          return 2;
        }
        wait_ms = static_cast<long>(ms);
        break;
      }
      case 'h':
        fputs(kHelp, stdout);
        return 0;
      case ':':
        fprintf(stderr, "cardsim: option %s needs a value (cardsim --help)\n", argv[optind - 1]);
        return 2;
      default:
        fprintf(stderr, "cardsim: unknown option %s (cardsim --help)\n", argv[optind - 1]);
        return 2;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "cardsim: unexpected argument %s (cardsim --help)\n", argv[optind]);
    return 2;
  }
  if (device != nullptr && !link_path.empty()) {
    fprintf(stderr, "cardsim: --link makes a pseudo-terminal, --device uses one: not both\n");
    return 2;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // The signals are blocked before signalfd, so they arrive only through the descriptor that every
  // wait polls.
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    fprintf(stderr, "cardsim: cannot watch for signals: %s\n", strerror(errno));
    return 2;
  }

  if (device != nullptr) {
    if (!OpenDevice(device)) {
      fprintf(stderr, "cardsim: cannot use %s as a raw terminal: %s\n", device, strerror(errno));
      return 2;
    }
  } else if (!OpenLine()) {
    fprintf(stderr, "cardsim: cannot open a pseudo-terminal: %s\n", strerror(errno));
    return 2;
  }
  if (!link_path.empty() && !MakeLink()) return 2;
  // The path is printed before any command runs, so whoever starts rfidd can take it from the
  // first line.
  Say("%s", slave_path.c_str());

  bool go_on = true;
  // -c commands run in order and stop at the first one that asks to end; a wrong one only adds an
  // error.
  for (size_t i = 0; i < commands.size() && go_on; ++i) {
    std::string where = "-c " + std::to_string(i + 1);
    go_on = RunCommand(where.c_str(), commands[i]);
  }
  // Standard input is read when no -c or --card was given, or with -i after them.
  if (go_on && (commands.empty() || interactive)) RunStandardInput();
  // Skipped after a stop signal, so cardsim ends at once instead of draining.
  if (!stop_requested) Drain();
  // Only for a device: the line stays open kDeviceSettleMs after the drain, as kDeviceSettleMs
  // describes.
  if (device != nullptr && !stop_requested) Pause(kDeviceSettleMs);

  RemoveLink();
  if (slave_fd >= 0) close(slave_fd);
  close(master_fd);
  // Exit status 2 is returned earlier, for setup; here it is 1 if anything was counted in errors.
  return errors > 0 ? 1 : 0;
}
