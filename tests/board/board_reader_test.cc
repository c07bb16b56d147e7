// rfidd on the board's real UART and network: cards written into the PL011's host end become
// events on port 1888, a card stored through the port is accepted by the sample CheckCard.sh from
// the table on the SD card, the relay command runs the sample relay.sh, and a line full of
// garbage does not stop the reader.
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "board_fixture.h"
#include "request_frames.h"
#include "tool_runner.h"

using namespace board_test;
using sandbox::SendAndReadReply;

namespace {

constexpr char kBoardDir[] = "/mnt/board";

const Bytes kAck = {0x7E, 0x04, 0x00, 0x04, 0xFB, 0xFF};

class BoardReader : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    board_ = new Board;
    ASSERT_TRUE(board_->Boot(kBoardDir));
    ASSERT_TRUE(board_->WaitReady()) << board_->Diagnosis();
  }
  static void TearDownTestSuite() {
    delete board_;
    board_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(board_, nullptr);
    fd_ = Connect();
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }

  // Polls 0x25 until an event frame comes; empty after timeout_ms.
  Bytes AwaitEvent(int timeout_ms = 20000) {
    Bytes reply;
    auto event = [&] {
      return (reply = SendAndReadReply(fd_, RequestFrame(1, kCommandReportEvent), 10000)).size() ==
             31;
    };
    return WaitUntil(event, timeout_ms, std::chrono::milliseconds(200)) ? reply : Bytes{};
  }

  static Board* board_;
  int fd_ = -1;
};

Board* BoardReader::board_ = nullptr;

TEST_F(BoardReader, TheUartIsSetTo19200EightBitsRawByRfidd) {
  int status = -1;
  std::string stty = board_->Run("stty -F /dev/ttyAMA1 -a", &status);
  ASSERT_EQ(status, 0) << stty;
  for (const char* want : {"speed 19200 baud", "min = 12", "time = 10", "-parenb", "cs8", "-cstopb",
                           "-icanon", "-echo", "-opost", "-ixon", "-icrnl"}) {
    EXPECT_NE(stty.find(want), std::string::npos) << want << " in:\n" << stty;
  }
}

// The desk tools on the board: cardsim writes into the UART's host end, rfidctl reads the event
// through the forwarded port and stores a card, which the sample CheckCard.sh then accepts.
TEST_F(BoardReader, CardsBecomeEventsAndAStoredCardIsAccepted) {
  auto poll_until_event = [](std::string* out) {
    auto event = [&] {
      tools::ToolResult r = tools::Rfidctl({"poll"});
      *out = r.out;
      return r.status == 0;
    };
    return WaitUntil(event, 30000, std::chrono::milliseconds(300));
  };
  // An unknown card: the sample CheckCard.sh refuses it.
  tools::ToolResult sim =
      tools::RunTool(CARDSIM_PATH, {"--device", board_->reader_path(), "--card", "00DF:2C04"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  std::string event;
  ASSERT_TRUE(poll_until_event(&event));
  EXPECT_EQ(event.rfind("refused user - site 223 card 11268 code 0022311268 time ", 0), 0u)
      << event;
  EXPECT_EQ(tools::Rfidctl({"ack"}).status, 0);

  // Stored for user 5; a poll with nothing pending saves the table to the SD card.
  EXPECT_EQ(tools::Rfidctl({"set-card", "5", "223", "11268"}).status, 0);
  EXPECT_EQ(tools::Rfidctl({"poll"}).status, 5) << "no event";
  EXPECT_EQ(board_->Run("sed -n 6p /mnt/nand1-2/tormel/conf/rfid_auth"), "0022311268\n");
  sim = tools::RunTool(CARDSIM_PATH, {"--device", board_->reader_path(), "--card", "00DF:2C04"});
  ASSERT_EQ(sim.status, 0) << sim.err;
  ASSERT_TRUE(poll_until_event(&event));
  EXPECT_EQ(event.rfind("accepted user 5 site 223 card 11268 code 0022311268 time ", 0), 0u)
      << event;
  EXPECT_EQ(tools::Rfidctl({"ack"}).status, 0);
  EXPECT_NE(board_->Run("cat /mnt/nand1-2/tormel/log/access.log").find("card 0022311268"),
            std::string::npos);
}

TEST_F(BoardReader, RelayCommandRunsRelaySh) {
  tools::ToolResult relay = tools::Rfidctl({"relay"});
  EXPECT_EQ(relay.status, 0) << relay.err;
  bool logged = WaitUntil(
      [&] {
        return board_->Run("cat /mnt/nand1-2/tormel/log/relay.log 2>/dev/null")
                   .find("relay pulse 1000 ms (no GPIO configured)") != std::string::npos;
      },
      20000, std::chrono::milliseconds(250));
  EXPECT_TRUE(logged) << board_->Log("rfidd");
}

// Noise on the line at full speed, then silence: the daemon serves its clients all the while,
// says once that the reader sends no card frames, and reads the next real card.
TEST_F(BoardReader, GarbageOnTheLineDoesNotStopTheReader) {
  const int reads_before = sandbox::CountOf(board_->Log("rfidd"), "size:");
  std::mt19937 random(20261213);
  Bytes noise(600);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
  int64_t start = sandbox::NowMs();
  ASSERT_TRUE(board_->WriteReader(noise));
  // Answered while the reader works through the noise.
  for (int i = 0; i < 5; ++i) {
    int64_t asked = sandbox::NowMs();
    EXPECT_EQ(SendAndReadReply(fd_, RequestFrame(1, kCommandReadClock), 5000).size(), 19u);
    EXPECT_LT(sandbox::NowMs() - asked, 3000);
    SleepMs(500);
  }
  // All of it read: 50 reads of 12 bytes.
  int reads = 0;
  WaitUntil(
      [&] {
        reads = sandbox::CountOf(board_->Log("rfidd"), "size:") - reads_before;
        return reads >= 50;
      },
      120000, std::chrono::milliseconds(1000));
  int64_t drained_ms = sandbox::NowMs() - start;
  EXPECT_GE(reads, 50);
  SleepMs(1500);
  ASSERT_TRUE(board_->WriteReader(sandbox::CardFrame("0007002A")));
  Bytes event = AwaitEvent(60000);
  ASSERT_EQ(event.size(), 31u) << board_->Log("rfidd");
  EXPECT_EQ((Bytes{event[kEventSiteHighAt], event[kEventSiteLowAt], event[kEventCardHighAt],
                   event[kEventCardLowAt]}),
            (Bytes{0x00, 0x07, 0x00, 0x2A}));
  EXPECT_EQ(SendAndReadReply(fd_, RequestFrame(1, kCommandRemoveEvent)), kAck);
  EXPECT_EQ(sandbox::CountOf(board_->Log("rfidd"), "reads in a row were no card frames"), 1);
  printf("garbage on the board's UART: %zu bytes read in %d reads within %lld ms\n", noise.size(),
         reads, static_cast<long long>(drained_ms));
}

}  // namespace
