// rfidd end to end, reader side: card frames written into a pseudo-terminal that the daemon reads
// as its serial port, the device scripts it asks, and the last event a client fetches.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "e2e_fixture.h"

using namespace sandbox;
using namespace e2e;

namespace {

using Reader = DaemonTest;

void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Targets of the daemon's open socket and terminal descriptors ("socket:[inode]", "/dev/pts/N").
std::set<std::string> SocketsAndTerminalsOf(pid_t pid) {
  std::set<std::string> targets;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string& name : DirEntries(dir)) {
    char target[256];
    ssize_t n = readlink((dir + "/" + name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    std::string t = target;
    if (t.rfind("socket:", 0) == 0 || t.rfind("/dev/pts/", 0) == 0 || t == "/dev/ptmx") {
      targets.insert(t);
    }
  }
  return targets;
}

TEST_F(Reader, AcceptedCardIsReportedUntilRemoved) {
  SetCheckAnswer("0022311268", "517:flat 12\n");
  StartWithReader();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  // Nothing is pending before the first card.
  EXPECT_EQ(Request(fd, Frame(0x31, 0x25)), kAck);

  WriteCard("00DF2C04");
  Bytes event = AwaitEvent(fd, 0x31);
  ExpectEventFrame(event, {0x0B, 0x02, 0x05, 0x00, 0xDF, 0x2C, 0x04}, 0x31);
  // Reported again, with the address and time of each request, until removed.
  ExpectEventFrame(Request(fd, Frame(0x32, 0x25)), {0x0B, 0x02, 0x05, 0x00, 0xDF, 0x2C, 0x04},
                   0x32);
  EXPECT_EQ(Request(fd, Frame(0x33, 0x37)), kAck);
  EXPECT_EQ(Request(fd, Frame(0x34, 0x25)), kAck);

  EXPECT_EQ(ReadFile(kControlCalls), "CHECK\n");
  EXPECT_EQ(ReadFile(kShortCalls), "1:0022311268\n");
  EXPECT_EQ(ReadFile(kCheckCalls), "1:0022311268\n");
  EXPECT_TRUE(HasLinesInOrder(
      Out(),
      {"RFID Opening serial " + pty_.slave_path + "\r", "RFID Waiting for data on serial ports\r",
       "Socket created", "RFID Data is available on a port  ttyS0 \r",
       "size:12 data_byte:02 30 30 44 46 32 43 30 34 30 30 03",
       "RFID zt44 get UID HEX with Site:Card:00DF 2C04", "RFID zt44 get UUID:0022311268",
       "RFID zt44 get UID Site Hi:00 Lo:DF Card Hi:2C Lo:04",
       "RFID zt44 exec:/mnt/nand1-2/tormel/sbin/rfid_short.sh 0022311268 >> /dev/null",
       "rfid get report last event, repost last event"}));
  EXPECT_EQ(CountOf(Out(), "rfid get report last event, repost last event\n"), 2);
  EXPECT_TRUE(HasLinesInOrder(Out(), {"rfid cmd=37", "rfid get remove laste event, return ack"}));
}

// One daemon, cards in turn: each answer of the card-check script and what the event carries.
// A refused card keeps the user number of the last accepted one (the template's before any).
TEST_F(Reader, CardCheckAnswerDecidesEventCodeAndUserNumber) {
  struct Case {
    const char* frame_text;
    const char* card_code;
    const char* answer;  // nullptr: the script knows nothing and prints "Error"
    EventFields want;
  };
  const Case cases[] = {
      {"0007002A", "0000700042", nullptr, {0x03, 0x00, 0x03, 0x00, 0x07, 0x00, 0x2A}},
      {"00DF2C04", "0022311268", "517:flat 12\n", {0x0B, 0x02, 0x05, 0x00, 0xDF, 0x2C, 0x04}},
      {"1234abcd", "0466043981", "", {0x03, 0x02, 0x05, 0x12, 0x34, 0xAB, 0xCD}},
      {"FFFF0001", "6553500001", "OK\n", {0x0B, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x01}},
      {"ABCD1234", "4398104660", "70000:big user\n", {0x0B, 0x11, 0x70, 0xAB, 0xCD, 0x12, 0x34}},
      {"0102A0B0",
       "0025841136",
       "Error: unknown card\n",
       {0x03, 0x11, 0x70, 0x01, 0x02, 0xA0, 0xB0}},
  };
  StartWithReader();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  uint8_t address = 0x40;
  std::string calls;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame_text);
    if (c.answer != nullptr) SetCheckAnswer(c.card_code, c.answer);
    WriteCard(c.frame_text);
    ++address;
    ExpectEventFrame(AwaitEvent(fd, address), c.want, address);
    EXPECT_EQ(Request(fd, Frame(address, 0x37)), kAck);
    calls += std::string("1:") + c.card_code + "\n";
    EXPECT_EQ(ReadFile(kCheckCalls), calls);
    EXPECT_EQ(ReadFile(kShortCalls), calls);
  }
}

TEST_F(Reader, SwitchedOffReaderLogsAndDropsFrames) {
  SetControlAnswer("DISABLE\n");
  StartWithReader();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  WriteCard("00DF2C04");
  // The control script records its call after it has answered.
  ASSERT_TRUE(WaitForLines(kControlCalls, 1));
  ASSERT_TRUE(WaitForOut("size:12 data_byte:02 30 30 44 46 32 43 30 34 30 30 03", 5000));
  EXPECT_EQ(Request(fd, Frame(1, 0x25)), kAck);

  // Switched on again, the next card is handled; frames are handled in order, so by the time its
  // event is there the first frame has been dealt with completely.
  SetControlAnswer("ENABLE\n");
  WriteCard("1234abcd");
  ExpectEventFrame(AwaitEvent(fd, 2), {0x03, 0x00, 0x03, 0x12, 0x34, 0xAB, 0xCD}, 2);
  EXPECT_EQ(ReadFile(kControlCalls), "CHECK\nCHECK\n");
  EXPECT_EQ(ReadFile(kCheckCalls), "1:0466043981\n");
  EXPECT_EQ(ReadFile(kShortCalls), "1:0466043981\n");
  EXPECT_EQ(Out().find("00DF 2C04"), std::string::npos) << Out();
  EXPECT_EQ(CountOf(Out(), "RFID Data is available on a port  ttyS0 \r\n"), 2);
}

TEST_F(Reader, FramesWithoutStxOrEtxAreDropped) {
  StartWithReader();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  Bytes no_stx = CardFrame("00DF2C04");
  no_stx[0] = 'X';
  Bytes no_etx = CardFrame("00DF2C04");
  no_etx[11] = 'X';
  Bytes zeros(12, 0x00);
  // Twelve bytes per read: the three bad blocks and then a good card, in one write.
  Bytes all;
  for (const Bytes& b : {no_stx, no_etx, zeros, CardFrame("FFFF0001")}) {
    all.insert(all.end(), b.begin(), b.end());
  }
  WriteSerial(all);
  ExpectEventFrame(AwaitEvent(fd, 1), {0x03, 0x00, 0x03, 0xFF, 0xFF, 0x00, 0x01}, 1);
  EXPECT_EQ(ReadFile(kCheckCalls), "1:6553500001\n");
  EXPECT_EQ(ReadFile(kShortCalls), "1:6553500001\n");
  EXPECT_EQ(LineCount(kControlCalls), 4);
  EXPECT_TRUE(HasLinesInOrder(Out(), {"size:12 data_byte:58 30 30 44 46 32 43 30 34 30 30 03",
                                      "size:12 data_byte:02 30 30 44 46 32 43 30 34 30 30 58",
                                      "size:12 data_byte:00 00 00 00 00 00 00 00 00 00 00 00",
                                      "size:12 data_byte:02 46 46 46 46 30 30 30 31 30 30 03",
                                      "RFID zt44 get UID HEX with Site:Card:FFFF 0001"}));
  EXPECT_EQ(CountOf(Out(), "RFID zt44 get UUID:"), 1);
}

TEST_F(Reader, NewerCardReplacesUnfetchedEvent) {
  SetCheckAnswer("0022311268", "5:first\n");
  StartWithReader();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  Bytes both = CardFrame("00DF2C04");
  Bytes second = CardFrame("0007002A");
  both.insert(both.end(), second.begin(), second.end());
  WriteSerial(both);
  // Once the second check has started, a poll waits for it: the reader holds the event lock.
  ASSERT_TRUE(WaitForLines(kCheckCalls, 2));
  ExpectEventFrame(Request(fd, Frame(7, 0x25)), {0x03, 0x00, 0x05, 0x00, 0x07, 0x00, 0x2A}, 7);
  EXPECT_EQ(Request(fd, Frame(7, 0x37)), kAck);
  EXPECT_EQ(Request(fd, Frame(7, 0x25)), kAck);
}

// Table changes reach the file only at a poll that finds no event pending.
TEST_F(Reader, TableIsSavedOnlyWhenNoEventIsPending) {
  StartWithReader();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  WriteCard("00DF2C04");
  ASSERT_FALSE(AwaitEvent(fd, 1).empty());
  EXPECT_EQ(Request(fd, SetCard(1, 3, 223, 11268)), kAck);
  EXPECT_EQ(Request(fd, Frame(1, 0x25)).size(), 31u);
  EXPECT_FALSE(FileExists(kTablePath));
  EXPECT_EQ(Request(fd, Frame(1, 0x37)), kAck);
  EXPECT_EQ(Request(fd, Frame(1, 0x25)), kAck);
  EXPECT_EQ(ReadFile(kTablePath), "\n\n\n0022311268\n");
}

// The scripts the daemon starts, some of which stay in the background, must not hold its
// listening socket, a client's connection or the serial port.
TEST_F(Reader, ScriptsInheritNoSocketOrSerialDescriptor) {
  StartWithReader();
  int first = Connect();
  int second = Connect();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_EQ(Request(second, Frame(1, 0x20)), kAck);
  EXPECT_EQ(Request(first, Frame(1, 0x21, {0x84})), kRelayReply);
  WriteCard("00DF2C04");
  ASSERT_TRUE(WaitForLines(kRelayCalls, 1));
  ASSERT_TRUE(WaitForLines(kShortCalls, 1));

  std::set<std::string> held = SocketsAndTerminalsOf(daemon_.pid);
  ASSERT_GE(held.size(), 4u) << "expected the listening socket, two connections and the port";
  ASSERT_EQ(held.count(pty_.slave_path), 1u);
  for (const char* listing : {kRelayFds, kShortFds}) {
    SCOPED_TRACE(listing);
    std::string fds = ReadFile(listing);
    ASSERT_NE(fds.find("->"), std::string::npos) << fds;
    for (const std::string& target : held) {
      EXPECT_EQ(fds.find(target), std::string::npos) << target << " inherited:\n" << fds;
    }
  }
}

// A client that sends two requests and goes away while the first waits for the card check: both
// replies go to a dead connection, the second to one already reset, where a plain send raises
// SIGPIPE.
TEST_F(Reader, RepliesToVanishedClientDoNotEndDaemon) {
  StartWithReader();
  const char* cards[] = {"00DF2C04", "0007002A"};
  for (int i = 0; i < 2; ++i) {
    bool reset = i == 1;
    SCOPED_TRACE(reset ? "reset" : "orderly close");
    // The card check waits for the hold file, and the reader holds the event lock meanwhile.
    ASSERT_TRUE(WriteFile(kCheckHold, ""));
    WriteCard(cards[i]);
    ASSERT_TRUE(WaitForLines(kCheckCalls, i + 1));

    int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Request(fd, Frame(1, 0x20)), kAck);
    // 0x37 waits for the event lock once its thread has taken it off the socket; the clock
    // request then stays in the socket behind it.
    Bytes remove = Frame(1, 0x37);
    Bytes clock = Frame(1, 0x24);
    ASSERT_TRUE(WriteAll(fd, remove));
    SleepMs(20);
    ASSERT_TRUE(WaitUntil([&] { return DaemonReceiveQueue(fd) == 0; }, 5000));
    ASSERT_TRUE(WriteAll(fd, clock));
    ASSERT_TRUE(
        WaitUntil([&] { return DaemonReceiveQueue(fd) == static_cast<long>(clock.size()); }, 5000));
    if (reset) {
      CloseWithReset(fd);
    } else {
      close(fd);
    }
    SleepMs(20);
    ASSERT_EQ(unlink(kCheckHold), 0);
    ASSERT_TRUE(WaitForOut("rfid get read real time, return ack", 5000, i + 1));
  }
  int fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Request(fd, Frame(2, 0x20)), kAck);
}

// Stopping and continuing the daemon (job control, a debugger) interrupts the reader's wait.
TEST_F(Reader, StopAndContinueDoNotEndReader) {
  StartWithReader();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(kill(daemon_.pid, SIGSTOP), 0);
    SleepMs(60);
    ASSERT_EQ(kill(daemon_.pid, SIGCONT), 0);
    SleepMs(60);
  }
  int fd = Connect();
  ASSERT_GE(fd, 0);
  WriteCard("00DF2C04");
  ExpectEventFrame(AwaitEvent(fd, 1), {0x03, 0x00, 0x03, 0x00, 0xDF, 0x2C, 0x04}, 1);
  EXPECT_EQ(Out().find("select"), std::string::npos) << Out();
}

}  // namespace

namespace {

// A reader that goes away leaves the line readable with every read failing at once: the daemon
// pauses between such reads instead of running the control script in a tight loop, and keeps
// serving its clients.
TEST_F(Reader, HungUpLineIsNotReadInATightLoop) {
  StartWithReader();
  ASSERT_TRUE(WaitForOut("RFID Waiting for data on serial ports\r\n", 5000));
  sandbox::ClosePty(&pty_);
  // A hung-up terminal reads as end of file (size 0); a failing device gives -1.
  ASSERT_TRUE(WaitForOut("size:0 ", 5000)) << Out();
  SleepMs(2000);
  // Without the pause each failed read costs only the control script's 100 ms.
  EXPECT_LE(CountOf(Out(), "size:0 "), 5) << Out();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Request(fd, Frame(0x01, 0x20)), kAck);
  close(fd);
}

}  // namespace
