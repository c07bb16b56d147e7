// Feeds sequences of received chunks (and card events from the reader) to the command
// protocol and checks every reply against the frame rules.
//
// Input: records. A record starting with a byte n > 0 is a chunk of the next n bytes (fewer at
// the end of the input). A record starting with 0 is a card event as the reader thread leaves
// it, from the next 7 bytes: accepted flag (bit 0), user high, user low, site high, site low,
// card high, card low.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "device_files.h"
#include "fuzz_check.h"
#include "protocol.h"
#include "relay.h"
#include "rfid_state.h"
#include "script_run.h"

namespace {

constexpr uint8_t kAck[6] = {0x7E, 0x04, 0x00, 0x04, 0xFB, 0xFF};
constexpr uint8_t kRelay[11] = {0x7E, 0x09, 0x00, 0x03, 0x01, 0x66, 0x01, 0x00, 0x00, 0x9A, 0x05};

// Written by the relay's own thread.
std::atomic<int> shell_calls{0};
std::atomic<bool> shell_call_wrong{false};

ScriptEnd RecordShell(const char* cmd, int) {
  ++shell_calls;
  if (strcmp(cmd, DeviceFiles().relay_script) != 0) shell_call_wrong = true;
  return kScriptEnded;
}

// What the reader thread last wrote, to compare event replies with.
struct CardModel {
  bool pending = false;
  uint8_t event_code = 0, user_high = 0, user_low = 0;
  uint8_t site_high = 0, site_low = 0, card_high = 0, card_low = 0;
};

void CheckTimeFields(const uint8_t* f) {
  FUZZ_CHECK(f[kSecondAt] <= 60);
  FUZZ_CHECK(f[kMinuteAt] <= 59);
  FUZZ_CHECK(f[kHourAt] <= 23);
  FUZZ_CHECK(f[kWeekdayAt] >= 1 && f[kWeekdayAt] <= 7);
  FUZZ_CHECK(f[kDayAt] >= 1 && f[kDayAt] <= 31);
  FUZZ_CHECK(f[kMonthAt] >= 1 && f[kMonthAt] <= 12);
}

void HandleChunk(const uint8_t* chunk, size_t size, CardModel* model) {
  static uint8_t buffer[2000];
  memset(buffer, 0, sizeof buffer);
  memcpy(buffer, chunk, size);
  const bool accepted = buffer[kStartAt] == kFrameStart && size > buffer[kLengthAt];
  const uint8_t address = buffer[kAddressAt];
  const uint8_t cmd = buffer[kCodeAt];
  const bool relay_expected =
      accepted && cmd == kCommandRelay && buffer[kRelayActionAt] == kRelayOn;

  const int calls_before = shell_calls;
  const ControllerReply answer = HandleControllerFrame(buffer, static_cast<int>(size));
  // The relay runs on a thread of its own; its run is over once it is no longer running.
  while (RelayRunning()) sched_yield();
  FUZZ_CHECK(!shell_call_wrong);
  FUZZ_CHECK(shell_calls == calls_before + (relay_expected ? 1 : 0));

  const uint8_t* reply = answer.bytes;
  const size_t n = answer.size;
  if (!accepted) {
    FUZZ_CHECK(n == 0);
    return;
  }
  // Exactly one whole frame.
  FUZZ_CHECK(n >= kFrameOverhead);
  FUZZ_CHECK(reply[kStartAt] == kFrameStart);
  FUZZ_CHECK(static_cast<size_t>(reply[kLengthAt]) + kLengthUncounted == n);
  FUZZ_CHECK(reply[kAddressAt] == kReplyAddress);
  FUZZ_CHECK(CheckBytesValid(reply, n));

  switch (cmd) {
    case kCommandRelay:
      FUZZ_CHECK(n == sizeof kRelay && memcmp(reply, kRelay, n) == 0);
      break;
    case kCommandReadClock: {
      static constexpr uint8_t kTail[5] = {0x66, 0x01, 0x01, 0x00, 0x22};
      FUZZ_CHECK(n == kClockFrameSize);
      FUZZ_CHECK(reply[kCodeAt] == kReplyData);
      FUZZ_CHECK(reply[kClockAddressAt] == address);
      CheckTimeFields(reply);
      FUZZ_CHECK(memcmp(reply + kClockTailAt, kTail, sizeof kTail) == 0);
      break;
    }
    case kCommandReportEvent:
      if (model->pending) {
        FUZZ_CHECK(n == kEventFrameSize);
        FUZZ_CHECK(reply[kEventCodeAt] == model->event_code);
        for (size_t at : kEventAddressAt) FUZZ_CHECK(reply[at] == address);
        CheckTimeFields(reply);
        FUZZ_CHECK(reply[kEventUserHighAt] == model->user_high &&
                   reply[kEventUserLowAt] == model->user_low);
        FUZZ_CHECK(reply[kEventSiteHighAt] == model->site_high &&
                   reply[kEventSiteLowAt] == model->site_low);
        FUZZ_CHECK(reply[kEventCardHighAt] == model->card_high &&
                   reply[kEventCardLowAt] == model->card_low);
        FUZZ_CHECK(reply[22] == 0x80);
        for (int i : {15, 16, 17, 18, 25, 26, 27, 28}) FUZZ_CHECK(reply[i] == 0);
      } else {
        FUZZ_CHECK(n == sizeof kAck && memcmp(reply, kAck, n) == 0);
      }
      break;
    default:
      FUZZ_CHECK(n == sizeof kAck && memcmp(reply, kAck, n) == 0);
      break;
  }

  switch (cmd) {
    case kCommandRemoveEvent:
      model->pending = false;
      FUZZ_CHECK(event_pending == 0);
      break;
    case kCommandSetCard: {
      unsigned user = ReadField16(buffer, kSetCardUserAt);
      if (user < kTableSlots) {
        char want[kSlotSize];
        snprintf(want, sizeof want, "%05u%05u", ReadField16(buffer, kSetCardSiteAt),
                 ReadField16(buffer, kSetCardCardAt));
        FUZZ_CHECK(memcmp(UserCardTable[user], want, kSlotSize) == 0);
      }
      FUZZ_CHECK(table_dirty == 1);
      break;
    }
    case kCommandClearCards:
      for (int i = 0; i < kTableSlots; ++i) FUZZ_CHECK(UserCardTable[i][0] == 0);
      FUZZ_CHECK(table_dirty == 1);
      break;
    default:
      break;
  }
}

void RecordCard(const uint8_t* b, CardModel* model) {
  std::lock_guard<std::mutex> lock(event_mutex);
  model->pending = true;
  EventFrame[kEventCodeAt] = model->event_code = (b[0] & 1) ? kEventAccepted : kEventRefused;
  if (b[0] & 1) {
    EventFrame[kEventUserHighAt] = b[1];
    EventFrame[kEventUserLowAt] = b[2];
  }
  model->user_high = EventFrame[kEventUserHighAt];
  model->user_low = EventFrame[kEventUserLowAt];
  EventFrame[kEventSiteHighAt] = model->site_high = b[3];
  EventFrame[kEventSiteLowAt] = model->site_low = b[4];
  EventFrame[kEventCardHighAt] = model->card_high = b[5];
  EventFrame[kEventCardLowAt] = model->card_low = b[6];
  event_pending = 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every chunk logs; writing that out would dominate the run.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  SetScriptRunnerForTest(&RecordShell);
  // A device tree with no conf directory: every save fails at once, and none reaches a real
  // device's table.
  static char dir[] = "/tmp/controller_chunks_fuzz_XXXXXX";
  if (mkdtemp(dir) == nullptr || !SetDeviceDirForTest(dir)) abort();
  atexit([] { rmdir(dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetSharedStateForTest();
  CardModel model;
  size_t at = 0;
  while (at < size) {
    size_t n = data[at++];
    if (n == 0) {
      if (size - at < 7) break;
      RecordCard(data + at, &model);
      at += 7;
      continue;
    }
    if (n > size - at) n = size - at;
    if (n == 0) break;
    HandleChunk(data + at, n, &model);
    at += n;
  }
  return 0;
}
