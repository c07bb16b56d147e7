#include "serial_reader.h"

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "card_scripts.h"
#include "device_files.h"
#include "script_run.h"

namespace {

constexpr unsigned kFailedReadPause = 1;  // seconds
constexpr unsigned kReopenPause = 1;      // seconds

// The reader's device path as given on the command line, for reopening it after a hang-up.
const char* serial_path = nullptr;

// Opens path as the reader's port and applies the line settings; -1 when it cannot be opened.
int OpenAndConfigure(const char* path) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // Blocking reads from here on (the close-on-exec flag is a descriptor flag and stays).
  fcntl(fd, F_SETFL, 0);

  struct termios tio;
  tcgetattr(fd, &tio);
  cfsetispeed(&tio, B19200);
  cfsetospeed(&tio, B19200);
  tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag = 0;
  tio.c_oflag &= ~OPOST;
  tio.c_lflag = 0;
  // A read returns at 12 bytes, or 1 s after the last byte once one has come.
  tio.c_cc[VMIN] = kSerialFrameSize;
  tio.c_cc[VTIME] = 10;
  tcsetattr(fd, TCSAFLUSH, &tio);
  return fd;
}

// A reader that went away (USB adapter unplugged, cable pulled): its line reads as end of file
// or fails at once, for ever, until it is opened again.
bool IsHangUp(ssize_t count, int err) {
  return count == 0 || (count < 0 && (err == EIO || err == ENXIO || err == ENODEV));
}

// Closes the hung-up port and opens the same path again once a second until it opens.
void ReopenAfterHangUp(ssize_t count, int err) {
  close(serial_fd);
  serial_fd = -1;
  // What the old line left half-read is no part of the next card.
  memset(serial_frame, 0, sizeof serial_frame);
  printf("RFID reader %s hung up (%s); reopening it once a second\r\n", serial_path,
         count == 0 ? "end of file" : strerror(err));
  for (;;) {
    sleep(kReopenPause);
    int fd = OpenAndConfigure(serial_path);
    if (fd >= 0) {
      serial_fd = fd;
      printf("RFID reader %s reopened\r\n", serial_path);
      return;
    }
  }
}

// Card text for the log: printable ASCII as it is, any other byte and the backslash as \xHH, so
// that a frame cannot put control sequences or line breaks into the log. out: 4 * n + 1 bytes.
void EscapeForLog(const char* text, int n, char* out) {
  for (int i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      *out++ = static_cast<char>(c);
    } else {
      out += sprintf(out, "\\x%02X", c);
    }
  }
  *out = 0;
}

// strtol base 16 on n characters taken by themselves.
long HexField(const uint8_t* p, int n) {
  char text[5] = {};
  memcpy(text, p, static_cast<size_t>(n));
  return strtol(text, nullptr, 16);
}

void RecordCardEvent(const CardFields& card) {
  std::lock_guard<std::mutex> lock(event_mutex);
  EventFrame[kEventSiteHighAt] = card.site_high;
  EventFrame[kEventSiteLowAt] = card.site_low;
  EventFrame[kEventCardHighAt] = card.card_high;
  EventFrame[kEventCardLowAt] = card.card_low;
  EventFrame[kEventCodeAt] = kEventRefused;
  int user_number = 0;
  if (CheckCard(card.card_code, &user_number) == 1) {
    EventFrame[kEventCodeAt] = kEventAccepted;
    EventFrame[kEventUserHighAt] = static_cast<uint8_t>(user_number >> 8);
    EventFrame[kEventUserLowAt] = static_cast<uint8_t>(user_number);
  }
  event_pending = 1;
}

}  // namespace

int OpenSerialPort(const char* path) {
  printf("RFID Opening serial %s\r\n", path);
  int fd = OpenAndConfigure(path);
  if (fd < 0) {
    int err = errno;
    // The first line stays as it always was, without its end; the reason follows on its own line.
    printf("Error opening serial port %s... exiting", path);
    printf("\nRFID serial port %s: %s\r\n", path, strerror(err));
    exit(-1);
  }
  serial_path = path;
  return fd;
}

bool IsCardFrame(const uint8_t frame[kSerialFrameSize]) {
  return frame[kStxAt] == kStx && frame[kEtxAt] == kEtx;
}

void DecodeCardFrame(const uint8_t frame[kSerialFrameSize], CardFields* out) {
  const uint8_t* site = frame + kSiteTextAt;
  const uint8_t* card = frame + kCardTextAt;
  constexpr int kDigits = kNumberTextSize;
  memcpy(out->site_text, site, kDigits);
  out->site_text[kDigits] = 0;
  memcpy(out->card_text, card, kDigits);
  out->card_text[kDigits] = 0;
  out->site_number = HexField(site, kDigits);
  out->card_number = HexField(card, kDigits);
  // Each byte is its own two characters.
  out->site_high = static_cast<uint8_t>(HexField(site, kDigits / 2));
  out->site_low = static_cast<uint8_t>(HexField(site + kDigits / 2, kDigits / 2));
  out->card_high = static_cast<uint8_t>(HexField(card, kDigits / 2));
  out->card_low = static_cast<uint8_t>(HexField(card + kDigits / 2, kDigits / 2));
  snprintf(out->card_code, sizeof out->card_code, "%05d%05d", static_cast<int>(out->site_number),
           static_cast<int>(out->card_number));
}

void LogSerialRead(int count) {
  const uint8_t* f = serial_frame;
  puts("RFID Data is available on a port  ttyS0 \r");
  printf("size:%d data_byte:%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x\n", count,
         f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]);
}

void HandleSerialRead(int count) {
  LogSerialRead(count);
  if (IsReaderDisabled() == 1) {
    memset(serial_frame, 0, sizeof serial_frame);
    return;
  }
  // A rejected block stays in serial_frame: a following short read may complete it.
  if (!IsCardFrame(serial_frame)) {
    if (++reads_not_frames == kReadsNotFramesToTell) {
      printf(
          "RFID %d reads in a row were no card frames: check the reader's wiring and that it "
          "sends at 19200 baud, 8N1\r\n",
          kReadsNotFramesToTell);
    }
    return;
  }
  reads_not_frames = 0;

  CardFields card;
  DecodeCardFrame(serial_frame, &card);
  char site[4 * kNumberTextSize + 1], card_text[4 * kNumberTextSize + 1];
  EscapeForLog(card.site_text, kNumberTextSize, site);
  EscapeForLog(card.card_text, kNumberTextSize, card_text);
  printf("RFID zt44 get UID HEX with Site:Card:%s %s\n", site, card_text);
  printf("RFID zt44 get UUID:%s\n", card.card_code);
  printf("RFID zt44 get UID Site Hi:%02X Lo:%02X Card Hi:%02X Lo:%02X\n", card.site_high,
         card.site_low, card.card_high, card.card_low);

  char cmd[kDevicePathSize + 64];
  snprintf(cmd, sizeof cmd, "%s %s >> /dev/null", DeviceFiles().short_script, card.card_code);
  printf("RFID zt44 exec:%s\n", cmd);
  RunScript(cmd, kScriptDeadlineMs);

  RecordCardEvent(card);
  memset(serial_frame, 0, sizeof serial_frame);
}

void SerialReaderThread() {
  puts("RFID Waiting for data on serial ports\r");
  for (;;) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(serial_fd, &readable);
    struct timeval timeout = {0, 500000};
    int ready = select(serial_fd + 1, &readable, nullptr, nullptr, &timeout);
    // A stop and continue (a debugger, job control) interrupts select even without handlers;
    // that is no reason to end the daemon.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      puts("RFID A select error occured.. exiting\r");
      exit(-1);
    }
    if (ready == 0) continue;
    if (!FD_ISSET(serial_fd, &readable)) {
      puts("RFID Unexpected fd from select... exiting\r");
      exit(-1);
    }
    ssize_t count = read(serial_fd, serial_frame, sizeof serial_frame);
    int err = errno;
    if (IsHangUp(count, err)) {
      LogSerialRead(static_cast<int>(count));
      ReopenAfterHangUp(count, err);
      continue;
    }
    HandleSerialRead(static_cast<int>(count));
    // Any other failing read may fail again at once: no tight loop of control scripts and lines.
    if (count < 0) sleep(kFailedReadPause);
  }
}
