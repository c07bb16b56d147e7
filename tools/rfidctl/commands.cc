// The commands that talk to the device. Each opens one connection, and checks that every reply is
// the frame its request calls for before it believes a byte of it.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "device.h"
#include "frames.h"
#include "rfidctl.h"

namespace {

constexpr int kMaxUser = 9999;  // the device has 10000 slots and drops higher user numbers
constexpr size_t kMaxRawBytes = 1024;

const char* const kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// The one device of these commands: --host and --port.
Device device;

// Closes the connection however the command ends.
struct Session {
  int status;
  Session() {
    device = DeviceAt(options.host, options.port);
    status = OpenDevice(&device);
  }
  ~Session() { CloseDevice(&device); }
};

// The time fields of a clock or event frame as "2026-12-07T10:36:32 Monday". A field out of range
// makes the reply malformed: a device clock cannot show it.
bool FormatTimeFields(const uint8_t* f, std::string* out, std::string* why) {
  FrameTime t;
  char problem[128];
  if (!DecodeFrameTime(f, &t, problem, sizeof problem)) {
    *why = problem;
    return false;
  }
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d %s", t.year, t.month, t.day, t.hour,
           t.minute, t.second, kWeekdays[t.weekday]);
  *out = text;
  return true;
}

// Turns a reply to the report command into the event line. Returns kExitOk with the line,
// kExitNoEvent for the acknowledgement, or kExitBadReply after printing why.
int DecodeEvent(Device* d, const Reply& r, std::string* line) {
  CardEvent e;
  char why[160];
  switch (DecodeReportReply(r.bytes, r.size, &e, why, sizeof why)) {
    case ReportReply::kNoEvent:
      return kExitNoEvent;
    case ReportReply::kMalformed:
      return WrongReply(d, r, "poll (command 0x25)", "%s", why);
    case ReportReply::kEvent:
      break;
  }
  std::string time, ignored;
  FormatTimeFields(r.bytes, &time, &ignored);
  // A refused card's frame still carries the user number of an earlier accepted card; showing it
  // would name the wrong person.
  std::string user = e.accepted ? std::to_string(e.user) : "-";
  char text[160];
  snprintf(text, sizeof text, "%s user %s site %d card %d code %05d%05d time %s",
           e.accepted ? "accepted" : "refused", user.c_str(), e.site, e.card, e.site, e.card,
           time.c_str());
  *line = text;
  return kExitOk;
}

// A user, site or card number from the command line.
bool ParseArgument(const char* name, const char* text, unsigned long max, unsigned long* out) {
  if (ParseNumber(text, max, out)) return true;
  Fail(kExitUsage, "%s \"%s\": expected a number from 0 to %lu", name, text, max);
  return false;
}

// SIGINT and SIGTERM while watching, read from a descriptor: they end the pause between polls at
// once, and a request in flight is always seen through first.
int watch_signals = -1;

void CatchStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  watch_signals = signalfd(-1, &set, SFD_CLOEXEC);
}

// Waits up to ms for a stop signal; true when one came.
bool StopSignalWithin(int ms) {
  struct pollfd p = {watch_signals, POLLIN, 0};
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int RequestSave(Device* d, std::string* note) {
  if (options.no_save) {
    *note = "the device saves its table at its next poll without a pending event";
    return kExitOk;
  }
  Reply r;
  int status = Ask(d, kCommandReportEvent, nullptr, 0, &r, "save (command 0x25)");
  if (status != kExitOk) return status;
  if (IsAck(r)) {
    *note = "save requested";
    return kExitOk;
  }
  std::string line;
  status = DecodeEvent(d, r, &line);
  if (status != kExitOk) return status;
  *note =
      "not saved yet: an event is pending; the device saves at the first poll that finds none "
      "(rfidctl ack removes the event and sends that poll)";
  return kExitOk;
}

int CommandClock() {
  Session s;
  if (s.status != kExitOk) return s.status;
  const char* what = "clock (command 0x24)";
  Reply r;
  int status = Ask(&device, kCommandReadClock, nullptr, 0, &r, what);
  if (status != kExitOk) return status;
  if (!IsClockReply(r.bytes, r.size)) {
    return WrongReply(&device, r, what,
                      "reply code 0x%02X with length %u, expected 0x03 with length 17",
                      r.bytes[kCodeAt], r.bytes[kLengthAt]);
  }
  std::string time, why;
  if (!FormatTimeFields(r.bytes, &time, &why))
    return WrongReply(&device, r, what, "%s", why.c_str());
  printf("%s\n", time.c_str());
  return kExitOk;
}

int CommandPoll() {
  Session s;
  if (s.status != kExitOk) return s.status;
  Reply r;
  int status = Ask(&device, kCommandReportEvent, nullptr, 0, &r, "poll (command 0x25)");
  if (status != kExitOk) return status;
  std::string line;
  status = DecodeEvent(&device, r, &line);
  if (status == kExitNoEvent) printf("no event\n");
  if (status == kExitOk) printf("%s\n", line.c_str());
  return status;
}

int CommandAck() {
  Session s;
  if (s.status != kExitOk) return s.status;
  const char* what = "acknowledge (command 0x37)";
  Reply r;
  int status = Ask(&device, kCommandRemoveEvent, nullptr, 0, &r, what);
  if (status != kExitOk) return status;
  status = ExpectAck(&device, r, what);
  if (status != kExitOk) return status;
  if (options.no_save) {
    printf("event removed\n");
    return kExitOk;
  }
  // The device saves the changes that the event held back at the next poll that finds no event,
  // before it answers it: send it now, so that the table file is written when ack returns.
  std::string note;
  status = RequestSave(&device, &note);
  if (status != kExitOk) return status;
  printf("event removed; %s\n", note.c_str());
  return kExitOk;
}

int CommandSetCard(int argc, char** argv) {
  unsigned long user, site, card;
  if (argc == 2) {
    // USER CODE: the ten digits the device logs and stores, site and card as "%05d%05d".
    const char* code = argv[1];
    bool ten_digits = strlen(code) == 10;
    for (int i = 0; ten_digits && i < 10; ++i)
      ten_digits = isdigit(static_cast<unsigned char>(code[i]));
    if (!ten_digits) return Fail(kExitUsage, "card code \"%s\": expected ten digits", code);
    std::string site_text(code, 5), card_text(code + 5);
    if (!ParseArgument("site", site_text.c_str(), 65535, &site) ||
        !ParseArgument("card", card_text.c_str(), 65535, &card)) {
      return kExitUsage;
    }
  } else if (argc == 3) {
    if (!ParseArgument("site", argv[1], 65535, &site) ||
        !ParseArgument("card", argv[2], 65535, &card)) {
      return kExitUsage;
    }
  } else {
    return Fail(kExitUsage, "set-card takes USER SITE CARD or USER CODE (see rfidctl --help)");
  }
  // The device acknowledges a user number above its table and stores nothing; refuse it here so
  // that a lost card never looks stored.
  if (!ParseArgument("user", argv[0], kMaxUser, &user)) return kExitUsage;

  Session s;
  if (s.status != kExitOk) return s.status;
  uint8_t data[kSetCardDataSize];
  PutSetCardData(data, static_cast<uint16_t>(user), static_cast<uint16_t>(site),
                 static_cast<uint16_t>(card));
  const char* what = "set-card (command 0x83)";
  Reply r;
  int status = Ask(&device, kCommandSetCard, data, sizeof data, &r, what);
  if (status == kExitOk) status = ExpectAck(&device, r, what);
  if (status != kExitOk) return status;
  std::string note;
  status = RequestSave(&device, &note);
  if (status != kExitOk) return status;
  printf("stored user %lu: site %lu card %lu code %05lu%05lu; %s\n", user, site, card, site, card,
         note.c_str());
  return kExitOk;
}

int CommandClear() {
  if (!options.yes) {
    fprintf(stderr, "rfidctl: remove every card from the device at %s? [y/N] ",
            DeviceAt(options.host, options.port).name.c_str());
    fflush(stderr);
    char answer[16] = "";
    if (fgets(answer, sizeof answer, stdin) == nullptr ||
        (strcmp(answer, "y\n") != 0 && strcmp(answer, "yes\n") != 0 &&
         strcmp(answer, "Y\n") != 0)) {
      return Fail(kExitUsage, "not confirmed; nothing was cleared (--yes skips the question)");
    }
  }
  Session s;
  if (s.status != kExitOk) return s.status;
  const char* what = "clear (command 0x86)";
  Reply r;
  int status = Ask(&device, kCommandClearCards, nullptr, 0, &r, what);
  if (status == kExitOk) status = ExpectAck(&device, r, what);
  if (status != kExitOk) return status;
  std::string note;
  status = RequestSave(&device, &note);
  if (status != kExitOk) return status;
  printf("cleared every card; %s\n", note.c_str());
  return kExitOk;
}

int CommandRelay() {
  Session s;
  if (s.status != kExitOk) return s.status;
  const char* what = "relay (command 0x21)";
  const uint8_t data[1] = {kRelayOn};
  Reply r;
  int status = Ask(&device, kCommandRelay, data, sizeof data, &r, what);
  if (status != kExitOk) return status;
  if (!IsRelayReply(r.bytes, r.size)) {
    return WrongReply(&device, r, what,
                      "reply code 0x%02X with length %u, expected 0x03 with length 9",
                      r.bytes[kCodeAt], r.bytes[kLengthAt]);
  }
  printf("relay switched\n");
  return kExitOk;
}

int CommandRaw(int argc, char** argv) {
  uint8_t request[kMaxRawBytes];
  size_t n = 0;
  int high = -1;
  for (int i = 0; i < argc; ++i) {
    for (const char* p = argv[i]; *p != 0; ++p) {
      if (*p == ' ' || *p == ':' || *p == ',' || *p == '-') continue;
      int d = HexDigit(*p);
      if (d < 0) return Fail(kExitUsage, "raw: \"%c\" is not a hexadecimal digit", *p);
      if (high < 0) {
        high = d;
        continue;
      }
      if (n == sizeof request) return Fail(kExitUsage, "raw: more than %zu bytes", kMaxRawBytes);
      request[n++] = static_cast<uint8_t>(high << 4 | d);
      high = -1;
    }
  }
  if (high >= 0) return Fail(kExitUsage, "raw: odd number of hexadecimal digits");
  if (n == 0) return Fail(kExitUsage, "raw: no bytes to send");

  Session s;
  if (s.status != kExitOk) return s.status;
  Reply r;
  int status = Exchange(&device, request, n, &r, "the raw request");
  // Whatever came is shown, also when it is not a frame: that is what raw is for.
  if (r.size > 0) printf("%s\n", HexBytes(r.bytes, r.size).c_str());
  return status;
}

int CommandWatch() {
  CatchStopSignals();
  if (watch_signals < 0) return Fail(kExitUsage, "cannot watch for signals: %s", strerror(errno));
  Session s;
  if (s.status != kExitOk) return s.status;
  long events = 0;
  while (!StopSignalWithin(0)) {
    Reply r;
    int status = Ask(&device, kCommandReportEvent, nullptr, 0, &r, "poll (command 0x25)");
    if (status != kExitOk) return status;
    std::string line;
    status = DecodeEvent(&device, r, &line);
    if (status == kExitNoEvent) {
      if (StopSignalWithin(options.interval_ms)) break;
      continue;
    }
    if (status != kExitOk) return status;
    printf("%s\n", line.c_str());
    fflush(stdout);
    // Removed right away: a card read between the poll and this request would be lost with it,
    // so the gap is kept as short as the protocol allows.
    const char* what = "acknowledge (command 0x37)";
    status = Ask(&device, kCommandRemoveEvent, nullptr, 0, &r, what);
    if (status == kExitOk) status = ExpectAck(&device, r, what);
    if (status != kExitOk) return status;
    if (options.count > 0 && ++events >= options.count) break;
  }
  return kExitOk;
}
