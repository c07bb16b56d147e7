// Several connections and the reader thread at once. Under ThreadSanitizer this is where a
// missing lock shows; in every build the replies must stay whole frames and the table must
// hold each connection's last store.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller_support.h"
#include "rfid_state.h"
#include "script_run.h"
#include "serial_reader.h"
#include "test_support.h"

namespace {

const std::string kRelayCmd = "/mnt/nand1-2/tormel/sbin/relay.sh";
const std::string kShortCmd = "/mnt/nand1-2/tormel/sbin/rfid_short.sh 0022311268 >> /dev/null";

// Splits a client's received bytes into frames and checks them against the expected reply
// sizes; returns what is wrong, or "" when all is well.
std::string CheckFrames(const Bytes& got, const std::vector<std::vector<size_t>>& expected,
                        uint8_t max_address) {
  size_t at = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (at + 2 > got.size()) return "reply " + std::to_string(i) + " missing: " + Hex(got);
    size_t n = static_cast<size_t>(got[at + 1]) + 2;
    bool size_ok = false;
    for (size_t s : expected[i]) size_ok |= s == n;
    if (got[at] != 0x7E || !size_ok || at + n > got.size() || got[at + 2] != 0)
      return "reply " + std::to_string(i) + " malformed: " + Hex(got);
    if (!CheckBytesValid(got.data() + at, n)) return "bad check bytes: " + Hex(got);
    // Clock and event replies carry the address of some connection's latest request.
    if (n >= 19 && (got[at + 4] == 0 || got[at + 4] > max_address))
      return "address from nowhere: " + Hex(got);
    at += n;
  }
  if (at != got.size()) return "extra bytes: " + Hex(got);
  return "";
}

Bytes StoreRequest(uint8_t address, uint16_t user, uint16_t site, uint16_t card) {
  return Request(
      address, 0x83,
      {static_cast<uint8_t>(user >> 8), static_cast<uint8_t>(user), static_cast<uint8_t>(site >> 8),
       static_cast<uint8_t>(site), static_cast<uint8_t>(card >> 8), static_cast<uint8_t>(card)});
}

TEST(Concurrency, ConnectionsAndReaderShareTheState) {
  // Polls with nothing pending save to the fixed table path; that must fail here.
  if (!DeviceDirectoryAbsent()) GTEST_SKIP() << "/mnt/nand1-2 exists; not touching its table";
  ResetSharedStateForTest();
  ScriptRecorder::Clear();
  SetScriptRunnerForTest(&ScriptRecorder::Run);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();

  constexpr int kClients = 3;
  constexpr int kCards = 3;
  std::atomic<bool> reader_done{false};
  std::thread reader([&] {
    const uint8_t frame[kSerialFrameSize] = {0x02, '0', '0', 'D', 'F', '2',
                                             'C',  '0', '4', 'X', 'Y', 0x03};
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
      TestConnection conn;
      const uint8_t address = static_cast<uint8_t>(c + 1);
      int r = 0;
      for (; r < 20 || !reader_done; ++r) {
        conn.Deliver(StoreRequest(address, static_cast<uint16_t>(c), static_cast<uint16_t>(c),
                                  static_cast<uint16_t>(r)));
        conn.Deliver(Request(address, 0x24));
        conn.Deliver(Request(address, 0x25));
        conn.Deliver(Request(address, 0x21, {0x84}));
        std::vector<std::vector<size_t>> expected = {{6}, {19}, {31, 6}, {11}};
        if (r % 4 == 3) {
          conn.Deliver(Request(address, 0x37));
          expected.push_back({6});
        }
        std::string error = CheckFrames(conn.TakeReplies(), expected, kClients);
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
    if (call == kRelayCmd) {
      ++relay_runs;
    } else if (call == kShortCmd) {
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
