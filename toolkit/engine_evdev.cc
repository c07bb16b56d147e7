// Linux input-event keypad: the device's key pad (or any keyboard) through /dev/input/event*,
// grabbed so that the console does not see the keys too. Without a device named, the first
// /dev/input/eventN (lowest N) whose keys include a digit of the table is taken. A keypad that is
// missing at start or goes away later is waited for: the screen goes on meanwhile, and keys come
// again once one is there (a keypad plugged in, its driver loaded).
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine.h"
#include "evdev_keys.h"
#include "scoped_fd.h"

namespace kvgui {
namespace evdev {
namespace {

struct KeyName {
  uint16_t code;
  char ch;
};

constexpr KeyName kKeyTable[] = {
    {KEY_0, '0'},
    {KEY_1, '1'},
    {KEY_2, '2'},
    {KEY_3, '3'},
    {KEY_4, '4'},
    {KEY_5, '5'},
    {KEY_6, '6'},
    {KEY_7, '7'},
    {KEY_8, '8'},
    {KEY_9, '9'},
    {KEY_KP0, '0'},
    {KEY_KP1, '1'},
    {KEY_KP2, '2'},
    {KEY_KP3, '3'},
    {KEY_KP4, '4'},
    {KEY_KP5, '5'},
    {KEY_KP6, '6'},
    {KEY_KP7, '7'},
    {KEY_KP8, '8'},
    {KEY_KP9, '9'},
    {KEY_NUMERIC_0, '0'},
    {KEY_NUMERIC_1, '1'},
    {KEY_NUMERIC_2, '2'},
    {KEY_NUMERIC_3, '3'},
    {KEY_NUMERIC_4, '4'},
    {KEY_NUMERIC_5, '5'},
    {KEY_NUMERIC_6, '6'},
    {KEY_NUMERIC_7, '7'},
    {KEY_NUMERIC_8, '8'},
    {KEY_NUMERIC_9, '9'},
    {KEY_KPASTERISK, '*'},
    {KEY_NUMERIC_STAR, '*'},
    {KEY_ENTER, '*'},
    {KEY_KPENTER, '*'},
    {KEY_NUMERIC_POUND, '#'},
    {KEY_BACKSPACE, '#'},
};

bool BitSet(const uint8_t* bits, size_t size, unsigned bit) {
  return bit / 8 < size && (bits[bit / 8] >> (bit % 8)) & 1;
}

void ReleaseHeldKeys(Reader* r, const std::bitset<KEY_CNT>& still_down, const InputSink& sink) {
  for (const KeyName& k : kKeyTable) {
    if (r->down[k.code] && !still_down[k.code]) {
      r->down.reset(k.code);
      sink.key(k.ch, false);
    }
  }
}

// After the kernel dropped events, a key's release may be among them: ask the device which keys
// are down now and release the others. Presses that were lost stay lost rather than invented.
void Resync(Reader* r, const InputSink& sink) {
  uint8_t bits[KEY_CNT / 8 + 1] = {};
  std::bitset<KEY_CNT> now;
  if (ioctl(r->fd, EVIOCGKEY(sizeof bits), bits) >= 0) {
    for (const KeyName& k : kKeyTable) {
      if (BitSet(bits, sizeof bits, k.code)) now.set(k.code);
    }
  }
  ReleaseHeldKeys(r, now, sink);
}

void Handle(Reader* r, const input_event& ev, const InputSink& sink) {
  if (ev.type == EV_SYN) {
    if (ev.code == SYN_DROPPED) {
      r->dropping = true;
    } else if (ev.code == SYN_REPORT && r->dropping) {
      r->dropping = false;
      Resync(r, sink);
    }
    return;
  }
  if (r->dropping || ev.type != EV_KEY) return;
  const int ch = KeyChar(ev.code);
  if (ch < 0) return;
  if (ev.value == 1 && !r->down[ev.code]) {
    r->down.set(ev.code);
    sink.key(ch, true);
  } else if (ev.value == 0 && r->down[ev.code]) {
    r->down.reset(ev.code);
    sink.key(ch, false);
  }
}

void GoneAway(Reader* r, const char* why, const InputSink& sink) {
  fprintf(stderr, "kvgui evdev: %s: %s; no more keys from it, waiting for a keypad\n", r->name,
          why);
  r->gone = true;
  ReleaseHeldKeys(r, {}, sink);
  // The dead descriptor would poll readable for ever; an idle eventfd under the same number never
  // does, whether or not the caller asks fd() again.
  const int quiet = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (quiet >= 0) {
    dup3(quiet, r->fd, O_CLOEXEC);
    close(quiet);
  }
}

}  // namespace

int KeyChar(unsigned code) {
  for (const KeyName& k : kKeyTable) {
    if (k.code == code) return k.ch;
  }
  return -1;
}

bool HasDigitKeys(const uint8_t* key_bits, size_t size) {
  for (const KeyName& k : kKeyTable) {
    if (k.ch >= '0' && k.ch <= '9' && BitSet(key_bits, size, k.code)) return true;
  }
  return false;
}

void PumpReader(Reader* r, const InputSink& sink) {
  constexpr size_t kRecord = sizeof(input_event);
  // A bounded number of reads per pump, so a flood of events cannot starve the GUI thread;
  // what is left keeps the descriptor readable for the next round.
  for (int round = 0; round < 16 && !r->gone; ++round) {
    uint8_t buf[64 * kRecord];
    memcpy(buf, r->partial, r->partial_len);
    const ssize_t n = read(r->fd, buf + r->partial_len, sizeof buf - r->partial_len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      GoneAway(r, n == 0 ? "end of input" : strerror(errno), sink);
      return;
    }
    const size_t total = r->partial_len + static_cast<size_t>(n);
    size_t at = 0;
    for (; at + kRecord <= total; at += kRecord) {
      input_event ev;
      memcpy(&ev, buf + at, kRecord);
      Handle(r, ev, sink);
    }
    r->partial_len = total - at;
    memcpy(r->partial, buf + at, r->partial_len);
  }
}

}  // namespace evdev

namespace {

const char* input_dir = "/dev/input";
// Without a way to be told of new devices (no inotify, no /dev/input yet), how often the
// directory is looked at again.
constexpr int64_t kRescanNs = 1000000000;

evdev::Reader reader;
// The device named in KVGUI_INPUT, or empty for the first keypad found.
char named[sizeof reader.name];
// While no keypad is open: an inotify descriptor on /dev/input (or -1, and a look every second).
int watch_fd = -1;
bool waiting = false;
int64_t last_look_ns = 0;

int64_t NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The first /dev/input/eventN (lowest N) with digit keys, opened; -1 when there is none.
int OpenKeypad(char* name, size_t name_size) {
  DIR* dir = opendir(input_dir);
  if (dir == nullptr) return -1;
  std::vector<int> numbers;
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    if (strncmp(e->d_name, "event", 5) != 0 || e->d_name[5] == 0) continue;
    const long n = strtol(e->d_name + 5, &end, 10);
    if (*end == 0 && n >= 0 && n < 100000) numbers.push_back(static_cast<int>(n));
  }
  closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  for (int n : numbers) {
    char path[64];
    snprintf(path, sizeof path, "%s/event%d", input_dir, n);
    ScopedFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0) continue;
    uint8_t bits[KEY_CNT / 8 + 1] = {};
    if (ioctl(fd.fd, EVIOCGBIT(EV_KEY, sizeof bits), bits) < 0) continue;
    if (!evdev::HasDigitKeys(bits, sizeof bits)) continue;
    snprintf(name, name_size, "%s", path);
    return fd.Release();
  }
  return -1;
}

enum class Open { kTaken, kNoKeypad, kFailed };

// Opens the named device, or the first keypad, and grabs it; the reason when it could not.
Open OpenDevice(ScopedFd* fd, char* name, size_t name_size, char* error, size_t error_size) {
  if (named[0] != 0) {
    snprintf(name, name_size, "%s", named);
    fd->fd = open(named, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd->fd < 0) {
      snprintf(error, error_size, "cannot open %s: %s", named, strerror(errno));
      return Open::kFailed;
    }
    int version = 0;
    if (ioctl(fd->fd, EVIOCGVERSION, &version) != 0) {
      snprintf(error, error_size, "%s is not an input event device: %s", named, strerror(errno));
      return Open::kFailed;
    }
  } else {
    fd->fd = OpenKeypad(name, name_size);
    if (fd->fd < 0) {
      snprintf(error, error_size, "no input device with digit keys under %s", input_dir);
      return Open::kNoKeypad;
    }
  }
  if (ioctl(fd->fd, EVIOCGRAB, 1) != 0) {
    snprintf(error, error_size, "cannot grab %s: %s", name, strerror(errno));
    return Open::kFailed;
  }
  return Open::kTaken;
}

Open TakeDevice(char* error, size_t error_size) {
  char name[sizeof reader.name];
  ScopedFd fd;
  Open result = OpenDevice(&fd, name, sizeof name, error, error_size);
  if (result != Open::kTaken) return result;
  reader = evdev::Reader{};
  memcpy(reader.name, name, sizeof name);
  reader.fd = fd.Release();
  return result;
}

// Asks to be told of new nodes in the device directory; without it (no inotify, or no directory
// yet) the directory is looked at once a second.
void Watch() {
  if (watch_fd >= 0) return;
  watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_fd >= 0 && inotify_add_watch(watch_fd, input_dir, IN_CREATE | IN_ATTRIB) < 0) {
    close(watch_fd);
    watch_fd = -1;
  }
}

void StartWaiting() {
  waiting = true;
  last_look_ns = NowNs();
  Watch();
}

void StopWaiting() {
  waiting = false;
  if (watch_fd >= 0) close(watch_fd);
  watch_fd = -1;
}

// A new device node may be the keypad: try to take it.
void LookAgain() {
  if (watch_fd >= 0) {
    alignas(inotify_event) char events[4096];
    ssize_t n;
    bool lost = false;
    while ((n = read(watch_fd, events, sizeof events)) > 0) {
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        // The directory itself went away (its last device did): its watch is over.
        lost |= (e->mask & IN_IGNORED) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    if (lost) {
      close(watch_fd);
      watch_fd = -1;
    }
  } else if (NowNs() - last_look_ns < kRescanNs) {
    return;
  } else {
    Watch();
  }
  last_look_ns = NowNs();
  char error[256];
  if (TakeDevice(error, sizeof error) != Open::kTaken) return;
  StopWaiting();
  fprintf(stderr, "kvgui evdev: %s: keypad found, taking keys from it\n", reader.name);
}

bool Start(const char* arg, char* error, size_t error_size) {
  if (reader.fd >= 0 || waiting) {
    snprintf(error, error_size, "already started");
    return false;
  }
  snprintf(named, sizeof named, "%s", arg != nullptr ? arg : "");
  Open result = TakeDevice(error, error_size);
  if (result == Open::kTaken) return true;
  // A device named on purpose that is not one, or a keypad someone else holds, is a mistake to
  // report; a keypad missing from the board is waited for, with the screen running.
  if (result == Open::kFailed) return false;
  fprintf(stderr, "kvgui evdev: %s; waiting for a keypad\n", error);
  StartWaiting();
  return true;
}

int Fd() {
  return waiting ? watch_fd : reader.fd;
}

void Pump(const InputSink& sink) {
  if (waiting) {
    LookAgain();
    return;
  }
  if (reader.fd < 0) return;
  evdev::PumpReader(&reader, sink);
  if (reader.gone) {
    close(reader.fd);
    reader = evdev::Reader{};
    StartWaiting();
  }
}

void Stop() {
  StopWaiting();
  if (reader.fd < 0) return;
  ioctl(reader.fd, EVIOCGRAB, 0);
  close(reader.fd);
  reader.fd = -1;
}

}  // namespace

void evdev::SetInputDirForTest(const char* dir) {
  input_dir = dir;
}

const InputEngine kEvdevInput = {"evdev", Start, Fd, Pump, Stop};

}  // namespace kvgui
