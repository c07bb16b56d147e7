// The keypad engine without a device: the key table, and input_event records fed through a
// pipe to the same reader the engine pumps.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine.h"
#include "evdev_keys.h"

namespace kvgui {
namespace {

// Every one of the three digit families must map to the same character, and every code outside the
// table must give -1, including 0, KEY_MAX and a code past KEY_CNT.
TEST(EvdevKeys, OneTableForDigitKeypadAndTelephoneKeys) {
  // Row d holds the three codes that must all give the digit d.
  const int kDigits[][3] = {
      {KEY_0, KEY_KP0, KEY_NUMERIC_0}, {KEY_1, KEY_KP1, KEY_NUMERIC_1},
      {KEY_2, KEY_KP2, KEY_NUMERIC_2}, {KEY_3, KEY_KP3, KEY_NUMERIC_3},
      {KEY_4, KEY_KP4, KEY_NUMERIC_4}, {KEY_5, KEY_KP5, KEY_NUMERIC_5},
      {KEY_6, KEY_KP6, KEY_NUMERIC_6}, {KEY_7, KEY_KP7, KEY_NUMERIC_7},
      {KEY_8, KEY_KP8, KEY_NUMERIC_8}, {KEY_9, KEY_KP9, KEY_NUMERIC_9},
  };
  for (int d = 0; d < 10; ++d) {
    // For example, with d = 7, KEY_7, KEY_KP7 and KEY_NUMERIC_7 must each give '0' + 7, which is
    // '7'.
    for (int code : kDigits[d]) EXPECT_EQ(evdev::KeyChar(code), '0' + d) << "code " << code;
  }
  // The keypad asterisk, the telephone star and both Enter keys give '*'; the telephone pound and
  // Backspace give '#'; letters, other keypad keys, power and the telephone A give nothing.
  const std::pair<int, int> kOthers[] = {
      {KEY_KPASTERISK, '*'},
      {KEY_NUMERIC_STAR, '*'},
      {KEY_ENTER, '*'},
      {KEY_KPENTER, '*'},
      {KEY_NUMERIC_POUND, '#'},
      {KEY_BACKSPACE, '#'},
      {KEY_A, -1},
      {KEY_B, -1},
      {KEY_ESC, -1},
      {KEY_KPPLUS, -1},
      {KEY_KPDOT, -1},
      {KEY_POWER, -1},
      {KEY_NUMERIC_A, -1},
      {0, -1},
      {KEY_MAX, -1},
      {KEY_CNT + 5, -1},
  };
  for (const auto& [code, ch] : kOthers) EXPECT_EQ(evdev::KeyChar(code), ch) << "code " << code;
}

// HasDigitKeys gets a capability bitmap and the number of bytes the device filled in, and answers
// whether any digit key of the three families is set.
TEST(EvdevKeys, AKeypadIsADeviceWithDigitKeys) {
  struct Case {
    const char* what;
    std::vector<int> keys;
    size_t size;  // bytes of capability bits the device returned
    bool keypad;
  };
  // A keyboard counts because it has KEY_1, while star and Enter alone do not. In the last case
  // the KEY_NUMERIC_0 bit is set, but it lies beyond the first 64 bytes, so it must be ignored.
  const Case cases[] = {
      {"keyboard", {KEY_ESC, KEY_1, KEY_A}, 96, true},
      {"numeric keypad", {KEY_KP5, KEY_KPENTER}, 96, true},
      {"telephone keys", {KEY_NUMERIC_0}, 96, true},
      {"power button", {KEY_POWER}, 96, false},
      {"star and enter only", {KEY_KPASTERISK, KEY_ENTER}, 96, false},
      {"digit bit past the returned bytes", {KEY_NUMERIC_0}, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The array holds one bit for each code below KEY_CNT, and it is zeroed so that only the keys
    // of the case are set.
    uint8_t bits[KEY_CNT / 8 + 1] = {};
    // Code k sits in byte k / 8 at bit k % 8, so code 13, for example, goes to byte 1, bit 5.
    for (int k : c.keys) bits[k / 8] |= 1 << (k % 8);
    EXPECT_EQ(evdev::HasDigitKeys(bits, c.size), c.keypad);
  }
}

// These globals collect what the sink reports: keys in order as (character, down) pairs, and a
// count of close calls. Readers clear keys, while closes is never reset in this file.
std::vector<std::pair<int, bool>> keys;
int closes = 0;
const InputSink kSink = {[](int code, bool down) { keys.emplace_back(code, down); },
                         [] { ++closes; }};

// A reader on the read end of a non-blocking pipe, as the engine holds its device.
struct PipeReader {
  evdev::Reader reader;
  int writer = -1;
  // The pipe is non-blocking, so a pump that drains it gets EAGAIN instead of hanging. Keys are
  // cleared so that each test starts from nothing.
  PipeReader() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    reader.fd = fds[0];
    writer = fds[1];
    // The name shows up in the end-of-input message that the disappearing-device test checks.
    snprintf(reader.name, sizeof reader.name, "test keypad");
    keys.clear();
  }
  // The writer is -1 once a test has closed it itself.
  ~PipeReader() {
    close(reader.fd);
    if (writer >= 0) close(writer);
  }
  // With cut set, Send writes the first cut bytes and pumps, then writes the rest and pumps again.
  // With cut = 1, for example, the first pump sees one byte and no whole input_event, so the
  // reader must keep that byte until the second pump.
  void Send(const std::vector<input_event>& events, size_t cut = 0) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(events.data());
    const size_t size = events.size() * sizeof(input_event);
    cut = cut == 0 ? size : cut;
    ASSERT_EQ(write(writer, bytes, cut), static_cast<ssize_t>(cut));
    evdev::PumpReader(&reader, kSink);
    if (cut < size) {
      ASSERT_EQ(write(writer, bytes + cut, size - cut), static_cast<ssize_t>(size - cut));
      evdev::PumpReader(&reader, kSink);
    }
  }
};

// Zero-filling leaves the timestamp at zero, which the reader does not need.
input_event Ev(int type, int code, int value) {
  input_event e = {};
  e.type = static_cast<uint16_t>(type);
  e.code = static_cast<uint16_t>(code);
  e.value = value;
  return e;
}
input_event Key(int code, int value) {
  return Ev(EV_KEY, code, value);
}
input_event Syn() {
  return Ev(EV_SYN, SYN_REPORT, 0);
}

using Keys = std::vector<std::pair<int, bool>>;

// Value 1 is a press, 2 an autorepeat and 0 a release. Repeats, the MSC scan record and KEY_A give
// nothing, while the overlapping presses of pound and star are reported in the order they arrive.
TEST(EvdevPump, ReportsPressesAndReleasesOnlyIgnoringRepeatsAndOtherKeys) {
  PipeReader p;
  p.Send({Key(KEY_5, 1), Syn(), Key(KEY_5, 2), Syn(), Key(KEY_5, 2), Syn(), Key(KEY_5, 0), Syn(),
          Ev(EV_MSC, MSC_SCAN, 0x70022), Key(KEY_A, 1), Key(KEY_A, 0), Syn(),
          Key(KEY_NUMERIC_POUND, 1), Key(KEY_KPASTERISK, 1), Syn(), Key(KEY_KPASTERISK, 0),
          Key(KEY_NUMERIC_POUND, 0), Syn()});
  EXPECT_EQ(
      keys,
      (Keys{{'5', true}, {'5', false}, {'#', true}, {'*', true}, {'*', false}, {'#', false}}));

  // A release without a press (a key held since before we started) and a second press without
  // a release change nothing.
  keys.clear();
  // The KEY_7 release was never pressed and is dropped; the second KP1 press comes while KP1 is
  // already held and is dropped too.
  p.Send({Key(KEY_7, 0), Syn(), Key(KEY_KP1, 1), Key(KEY_KP1, 1), Key(KEY_KP1, 0), Syn()});
  EXPECT_EQ(keys, (Keys{{'1', true}, {'1', false}}));
}

TEST(EvdevPump, ARecordSplitAcrossReadsIsJoined) {
  PipeReader p;
  const std::vector<input_event> events = {Key(KEY_NUMERIC_3, 1), Syn(), Key(KEY_NUMERIC_3, 0),
                                           Syn()};
  // The cut falls at 1 byte, at one byte short of a record, and at five bytes into the second
  // record, so each case splits a record. The same reader serves every cut, so nothing may be left
  // over from the previous one.
  for (size_t cut : {size_t{1}, sizeof(input_event) - 1, sizeof(input_event) + 5}) {
    SCOPED_TRACE(cut);
    keys.clear();
    p.Send(events, cut);
    EXPECT_EQ(keys, (Keys{{'3', true}, {'3', false}}));
  }
}

TEST(EvdevPump, DroppedEventsAreSkippedAndHeldKeysReleasedAtTheNextReport) {
  PipeReader p;
  // A pipe has no key state to ask for, like a device that cannot tell: every held key is
  // taken as released.
  p.Send({Key(KEY_1, 1), Syn(), Ev(EV_SYN, SYN_DROPPED, 0), Key(KEY_1, 0), Key(KEY_2, 1), Syn(),
          Key(KEY_3, 1), Syn()});
  // After SYN_DROPPED, the records up to the next SYN_REPORT (the KEY_1 release and the KEY_2
  // press) are discarded, the held '1' is released at that report, and KEY_3 afterwards is read
  // normally.
  EXPECT_EQ(keys, (Keys{{'1', true}, {'1', false}, {'3', true}}));
}

TEST(EvdevPump, ADeviceThatGoesAwayIsReportedOnceAndNeverPolledReadableAgain) {
  PipeReader p;
  p.Send({Key(KEY_9, 1), Syn()});
  const int fd = p.reader.fd;
  // Closing the only writer makes the next read return end of file.
  close(p.writer);
  p.writer = -1;
  testing::internal::CaptureStderr();
  evdev::PumpReader(&p.reader, kSink);
  // The second pump must neither print again nor report anything.
  evdev::PumpReader(&p.reader, kSink);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "kvgui evdev: test keypad: end of input; no more keys from it, waiting for a keypad\n");
  EXPECT_EQ(keys, (Keys{{'9', true}, {'9', false}})) << "a held key is released";
  // The descriptor stays the same number, yet poll must no longer find it readable.
  EXPECT_EQ(p.reader.fd, fd);
  pollfd pfd = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0) << "revents " << pfd.revents;
}

TEST(EvdevStart, FailsWithTheReason) {
  struct Case {
    const char* device;
    const char* reason;
  };
  const Case cases[] = {
      {"/nonexistent/event9", "cannot open /nonexistent/event9: No such file or directory"},
      {"/dev/null", "/dev/null is not an input event device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    char error[200] = "";
    // After a failed start, fd() must be -1, and stop() must still be callable.
    ASSERT_FALSE(kEvdevInput.start(c.device, error, sizeof error));
    EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << error;
    EXPECT_EQ(kEvdevInput.fd(), -1);
    kEvdevInput.stop();
  }
}

// A board whose keypad is missing keeps its screen: the engine starts all the same, says so once,
// and is woken by new nodes in the device directory to look for a keypad among them.
TEST(EvdevStart, WithoutAKeypadWaitsForOne) {
  char dir[] = "/tmp/evdev_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  evdev::SetInputDirForTest(dir);
  keys.clear();
  char error[200] = "";
  testing::internal::CaptureStderr();
  // A null device means searching the directory. Finding no keypad there is still a successful
  // start.
  ASSERT_TRUE(kEvdevInput.start(nullptr, error, sizeof error)) << error;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("kvgui evdev: no input device with digit keys under ") + dir +
                "; waiting for a keypad\n");
  // The descriptor is not a device here but what wakes the engine when nodes appear, so nothing is
  // readable yet.
  const int fd = kEvdevInput.fd();
  ASSERT_GE(fd, 0);
  pollfd pfd = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0);

  // A node that is no keypad wakes it; it looks, finds none and waits on, quietly.
  const std::string node = std::string(dir) + "/event0";
  // An empty regular file is enough to wake the engine, but it is no input device, so the search
  // finds no keypad.
  close(open(node.c_str(), O_CREAT | O_WRONLY, 0600));
  EXPECT_EQ(poll(&pfd, 1, 1000), 1);
  testing::internal::CaptureStderr();
  kEvdevInput.pump(kSink);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The pump keeps the same descriptor and consumes the wake-up.
  EXPECT_EQ(kEvdevInput.fd(), fd);
  EXPECT_EQ(poll(&pfd, 1, 0), 0) << "the wake-up was taken";
  EXPECT_TRUE(keys.empty());

  kEvdevInput.stop();
  EXPECT_EQ(kEvdevInput.fd(), -1);
  // Putting the default directory back keeps later tests in this process away from the temporary
  // one.
  evdev::SetInputDirForTest("/dev/input");
  unlink(node.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace kvgui
