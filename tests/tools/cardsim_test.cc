// cardsim feeding the real rfidd: the frames it writes, the faults, and what the daemon makes of
// them as a client sees it.
#include <signal.h>
#include <unistd.h>

#include "request_frames.h"
#include "tools_test.h"

using namespace sandbox;
using namespace e2e;
using namespace tools;

namespace {

class Cardsim : public ToolsTest {
 protected:
  // cardsim with args, and rfidd reading the line it prints (or device, when given).
  void StartBoth(const std::vector<std::string>& args, const std::string& device = "") {
    ASSERT_TRUE(StartTool(&sim_, CARDSIM_PATH, args));
    ASSERT_TRUE(NextLine(&sim_, &slave_));
    ASSERT_EQ(slave_.rfind("/dev/pts/", 0), 0u) << slave_;
    ASSERT_TRUE(StartDaemon(&daemon_, {device.empty() ? slave_ : device}));
    ASSERT_TRUE(WaitForOut("Waiting for incoming connections...", 10000, 2)) << Out() << Err();
    fd_ = Connect();
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    ToolsTest::TearDown();
  }
  void ExpectSimSaid(const std::string& line) {
    std::string got;
    ASSERT_TRUE(NextLine(&sim_, &got)) << sim_.err_text;
    EXPECT_EQ(got, line);
  }

  ToolProcess sim_;
  std::string slave_;
  int fd_ = -1;
};

TEST_F(Cardsim, FaultyFramesAreDroppedAndTheNextCardIsRead) {
  StartBoth({});
  SendInput(&sim_, "bad-stx 00DF 2C04\nbad-etx\nghost\ncard 0007 002A\n");
  ExpectSimSaid("bad-stx 00DF 2C04: 00 30 30 44 46 32 43 30 34 30 30 03");
  ExpectSimSaid("bad-etx 0001 0001: 02 30 30 30 31 30 30 30 31 30 30 0D");
  ExpectSimSaid("ghost: 00 00 00 00 00 00 00 00 00 00 00 00");
  ExpectSimSaid("card 0007 002A code 0000700042: 02 30 30 30 37 30 30 32 41 30 30 03");
  ExpectEventFrame(AwaitEvent(fd_, 1), {0x03, 0x00, 0x03, 0x00, 0x07, 0x00, 0x2A}, 1);
  EXPECT_EQ(ReadFile(kCheckCalls), "1:0000700042\n");
  EXPECT_TRUE(HasLinesInOrder(Out(), {"size:12 data_byte:00 30 30 44 46 32 43 30 34 30 30 03",
                                      "size:12 data_byte:02 30 30 30 31 30 30 30 31 30 30 0d",
                                      "size:12 data_byte:00 00 00 00 00 00 00 00 00 00 00 00",
                                      "RFID zt44 get UUID:0000700042"}));
  // The daemon first: once the line hangs up it would spin on it.
  Stop();
  ToolResult s = FinishTool(&sim_);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.err, "");
}

// rfidd's read returns 1 s after the last byte: a pause under that joins the halves, a longer one
// gives two short reads that are both dropped.
TEST_F(Cardsim, SplitFrameIsJoinedUnderOneSecondAndLostOver) {
  StartBoth({});
  SendInput(&sim_, "split 00DF 2C04 200\n");
  ExpectSimSaid("split 00DF 2C04: 02 30 30 44 46 | 200 ms | 32 43 30 34 30 30 03");
  ExpectEventFrame(AwaitEvent(fd_, 1), {0x03, 0x00, 0x03, 0x00, 0xDF, 0x2C, 0x04}, 1);
  EXPECT_EQ(SendAndReadReply(fd_, RequestFrame(1, kCommandRemoveEvent)), kAck);

  // The card after it waits until the daemon's second short read is over.
  SendInput(&sim_, "split 0007 002A 1500\nsleep 1500\ncode 1 1\n");
  ExpectEventFrame(AwaitEvent(fd_, 1), {0x03, 0x00, 0x03, 0x00, 0x01, 0x00, 0x01}, 1);
  EXPECT_EQ(ReadFile(kCheckCalls), "1:0022311268\n1:0000100001\n");
  EXPECT_TRUE(HasLinesInOrder(Out(), {"size:5 data_byte:02 30 30 30 37 00 00 00 00 00 00 00",
                                      "size:7 data_byte:30 30 32 41 30 30 03 00 00 00 00 00"}));
  Stop();
  EXPECT_EQ(FinishTool(&sim_).status, 0);
}

TEST_F(Cardsim, HeldCardIsReadEveryTimeAndReportedOnce) {
  SetCheckAnswer("0022311268", "3:held\n");
  StartBoth({});
  SendInput(&sim_, "hold 00DF 2C04 3 100\n");
  ExpectSimSaid(
      "hold 00DF 2C04 code 0022311268: 3 frames 100 ms apart: 02 30 30 44 46 32 43 30 34 30 30 03");
  ASSERT_TRUE(WaitForLines(kCheckCalls, 3));
  EXPECT_EQ(ReadFile(kShortCalls), "1:0022311268\n1:0022311268\n1:0022311268\n");
  ExpectEventFrame(AwaitEvent(fd_, 1), {0x0B, 0x00, 0x03, 0x00, 0xDF, 0x2C, 0x04}, 1);
  EXPECT_EQ(SendAndReadReply(fd_, RequestFrame(1, kCommandRemoveEvent)), kAck);
  EXPECT_EQ(SendAndReadReply(fd_, RequestFrame(1, kCommandReportEvent)), kAck);
  Stop();
  EXPECT_EQ(FinishTool(&sim_).status, 0);
}

// From the command line: it waits for the daemon to set the line up, writes, waits until the
// daemon has read everything, and ends, removing its link.
TEST_F(Cardsim, CommandLineCardsThroughALink) {
  const std::string link = "/mnt/cardreader";
  StartBoth({"--link", link, "--card", "00DF:2C04", "-c", "code 0000700042"}, link);
  ToolResult s = FinishTool(&sim_);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, slave_ + "\n" +
                       "card 00DF 2C04 code 0022311268: 02 30 30 44 46 32 43 30 34 30 30 03\n" +
                       "card 0007 002A code 0000700042: 02 30 30 30 37 30 30 32 41 30 30 03\n");
  EXPECT_FALSE(FileExists(link));
  // Both frames were read before the line went away; the newer card is the event. The daemon
  // logs a card before it asks the card check, and may still be busy with it when cardsim ends.
  ASSERT_TRUE(WaitForLines(kCheckCalls, 2));
  EXPECT_TRUE(
      HasLinesInOrder(Out(), {"RFID Opening serial " + link + "\r", "RFID zt44 get UUID:0022311268",
                              "RFID zt44 get UUID:0000700042"}));
  ExpectEventFrame(AwaitEvent(fd_, 1), {0x03, 0x00, 0x03, 0x00, 0x07, 0x00, 0x2A}, 1);
}

TEST_F(Cardsim, WrongCommandsAreReportedAndTheRestCarriedOut) {
  ToolResult r = RunTool(CARDSIM_PATH, {"--wait", "0"},
                         "card 00DG 1\nhold 1 2 0\nbogus\ncode 70000 1\nsplit 1 2 99999\n"
                         "# a comment\n\ncard 1 2\nghost 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(FullMatch(r.out,
                        "/dev/pts/\\d+\n"
                        "card 0001 0002 code 0000100002: 02 30 30 30 31 30 30 30 32 30 30 "
                        "03\n"))
      << r.out;
  EXPECT_EQ(r.err,
            "cardsim: line 1: card: expected SITE CARD in hexadecimal, e.g. 00DF 2C04\n"
            "cardsim: line 2: hold: expected SITE CARD N [MS], N from 1 to 1000\n"
            "cardsim: line 3: unknown command \"bogus\" (help lists them)\n"
            "cardsim: line 4: code: expected SITE CARD in decimal (0 to 65535) or a ten-digit "
            "code\n"
            "cardsim: line 5: split: expected SITE CARD [MS], MS at most 60000\n"
            "cardsim: line 9: ghost takes no arguments\n");

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--card", "00DF"}, {"--wait", "soon"}, {"--bogus"}, {"extra"}}) {
    r = RunTool(CARDSIM_PATH, args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "");
  }
  r = RunTool(CARDSIM_PATH, {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* section : {"NAME\n", "SYNOPSIS\n", "COMMANDS\n", "OPTIONS\n", "EXIT STATUS\n"}) {
    EXPECT_NE(r.out.find(section), std::string::npos) << section;
  }
}

// The host end of an emulated board's UART is a terminal that another program (QEMU) reads
// through its master side: cardsim writes into it in raw mode, so every byte arrives unchanged.
TEST_F(Cardsim, WritesIntoAnExistingTerminalUnchanged) {
  Pty board;
  ASSERT_TRUE(OpenPty(&board));
  ToolResult r = RunTool(CARDSIM_PATH, {"--device", board.slave_path, "-c", "raw 02 0A 0D 7F 03",
                                        "--card", "00DF:2C04"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, board.slave_path + "\nraw: 02 0A 0D 7F 03\n" +
                       "card 00DF 2C04 code 0022311268: 02 30 30 44 46 32 43 30 34 30 30 03\n");
  Bytes got = ReadAvailable(board.master, 2000);
  EXPECT_EQ(got, (Bytes{0x02, 0x0A, 0x0D, 0x7F, 0x03, 0x02, '0', '0', 'D', 'F', '2', 'C', '0', '4',
                        '0', '0', 0x03}));
  ClosePty(&board);

  r = RunTool(CARDSIM_PATH, {"--device", "/mnt/no-such-line", "--card", "1:2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "cardsim: cannot use /mnt/no-such-line as a raw terminal: No such file or "
            "directory\n");
  r = RunTool(CARDSIM_PATH, {"--device", "/dev/null", "--link", "/mnt/x"});
  EXPECT_EQ(r.status, 2);
}

TEST_F(Cardsim, InterruptEndsItCleanly) {
  ToolProcess sim;
  ASSERT_TRUE(StartTool(&sim, CARDSIM_PATH, {"--link", "/mnt/reader"}));
  std::string path;
  ASSERT_TRUE(NextLine(&sim, &path));
  ASSERT_TRUE(FileExists("/mnt/reader"));
  kill(sim.pid, SIGINT);
  ToolResult s = FinishTool(&sim, 2000);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_FALSE(FileExists("/mnt/reader"));
}

}  // namespace
