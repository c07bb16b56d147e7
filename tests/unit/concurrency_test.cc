// Several connections and the reader thread at once. Under ThreadSanitizer this is where a
// missing lock shows; in every build the replies must stay whole frames and the table must
// hold each connection's last store. Each client thread calls the dispatch as its connection
// thread would.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller_support.h"
#include "device_files.h"
#include "frames.h"
#include "request_frames.h"
#include "rfid_state.h"
#include "script_run.h"
#include "serial_reader.h"
#include "test_support.h"

namespace {

// Splits a client's received bytes into frames and checks them against the expected reply
// sizes; returns what is wrong, or "" when all is well.
std::string CheckFrames(const Bytes& got, const std::vector<std::vector<size_t>>& expected,
                        uint8_t max_address) {
  size_t at = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (at + kLengthUncounted > got.size())
      return "reply " + std::to_string(i) + " missing: " + HexDump(got);
    size_t n = static_cast<size_t>(got[at + kLengthAt]) + kLengthUncounted;
    bool size_ok = false;
    for (size_t s : expected[i]) size_ok |= s == n;
    if (got[at + kStartAt] != kFrameStart || !size_ok || at + n > got.size() ||
        got[at + kAddressAt] != kReplyAddress)
      return "reply " + std::to_string(i) + " malformed: " + HexDump(got);
    if (!CheckBytesValid(got.data() + at, n)) return "bad check bytes: " + HexDump(got);
    // Clock and event replies carry the address of some connection's latest request (at the same
    // offset in both).
    static_assert(kClockAddressAt == kEventAddressAt[0]);
    if (n >= kClockFrameSize &&
        (got[at + kClockAddressAt] == 0 || got[at + kClockAddressAt] > max_address))
      return "address from nowhere: " + HexDump(got);
    at += n;
  }
  if (at != got.size()) return "extra bytes: " + HexDump(got);
  return "";
}

TEST(Concurrency, ConnectionsAndReaderShareTheState) {
  // Polls with nothing pending save the table into this tree.
  ScratchDevice device;
  ASSERT_TRUE(device.ok());
  const std::string relay_cmd = DeviceFiles().relay_script;
  const std::string short_cmd =
      std::string(DeviceFiles().short_script) + " 0022311268 >> /dev/null";
  ResetSharedStateForTest();
  ScriptRecorder::Clear();
  SetScriptRunnerForTest(&ScriptRecorder::Run);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();

  constexpr int kClients = 3;
  constexpr int kCards = 3;
  std::atomic<bool> reader_done{false};
  std::thread reader([&] {
    const uint8_t frame[kSerialFrameSize] = {kStx, '0', '0', 'D', 'F', '2',
                                             'C',  '0', '4', 'X', 'Y', kEtx};
    for (int i = 0; i < kCards; ++i) {
      memcpy(serial_frame, frame, sizeof frame);
      HandleSerialRead(kSerialFrameSize);
    }
    reader_done = true;
  });

  std::vector<int> rounds(kClients, 0);
  std::vector<std::string> errors(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const uint8_t address = static_cast<uint8_t>(c + 1);
      int r = 0;
      for (; r < 20 || !reader_done; ++r) {
        Bytes replies = Deliver(SetCardRequest(address, static_cast<uint16_t>(c),
                                               static_cast<uint16_t>(c), static_cast<uint16_t>(r)));
        replies = Concat(replies, Deliver(RequestFrame(address, kCommandReadClock)));
        replies = Concat(replies, Deliver(RequestFrame(address, kCommandReportEvent)));
        replies = Concat(replies, Deliver(RequestFrame(address, kCommandRelay, {kRelayOn})));
        std::vector<std::vector<size_t>> expected = {{6}, {19}, {31, 6}, {11}};
        if (r % 4 == 3) {
          replies = Concat(replies, Deliver(RequestFrame(address, kCommandRemoveEvent)));
          expected.push_back({6});
        }
        std::string error = CheckFrames(replies, expected, kClients);
        if (!error.empty()) {
          errors[c] = error;
          break;
        }
        usleep(1000);
      }
      rounds[c] = r;
    });
  }
  reader.join();
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(WaitRelayIdle());
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  SetScriptRunnerForTest(nullptr);

  int relay_runs = 0, short_runs = 0;
  for (const std::string& call : ScriptRecorder::Calls()) {
    if (call == relay_cmd) {
      ++relay_runs;
    } else if (call == short_cmd) {
      ++short_runs;
    } else {
      ADD_FAILURE() << "unexpected shell command: " << call;
    }
  }
  EXPECT_EQ(short_runs, kCards);
  int total_rounds = 0;
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(errors[c], "");
    total_rounds += rounds[c];
    char want[kSlotSize];
    snprintf(want, sizeof want, "%05d%05d", c, (rounds[c] - 1) & 0xFFFF);
    EXPECT_STREQ(UserCardTable[c], want);
  }
  // Relay commands that came while a run was under way were served by it.
  EXPECT_GE(relay_runs, 1);
  EXPECT_LE(relay_runs, total_rounds);
  ResetSharedStateForTest();
}

}  // namespace
