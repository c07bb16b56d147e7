// rfidd end to end, reader side: card frames written into a pseudo-terminal that the daemon reads
// as its serial port, the device scripts it asks, and the last event a client fetches.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "e2e_fixture.h"
#include "request_frames.h"
#include "thread_state.h"

using namespace sandbox;
using namespace e2e;

namespace {

using Reader = DaemonTest;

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
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(0x31, kCommandReportEvent)), kAck);

  WriteCard("00DF2C04");
  Bytes event = AwaitEvent(fd, 0x31);
  ExpectEventFrame(event, {0x0B, 0x02, 0x05, 0x00, 0xDF, 0x2C, 0x04}, 0x31);
  // Reported again, with the address and time of each request, until removed.
  ExpectEventFrame(SendAndReadReply(fd, RequestFrame(0x32, kCommandReportEvent)),
                   {0x0B, 0x02, 0x05, 0x00, 0xDF, 0x2C, 0x04}, 0x32);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(0x33, kCommandRemoveEvent)), kAck);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(0x34, kCommandReportEvent)), kAck);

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
    EXPECT_EQ(SendAndReadReply(fd, RequestFrame(address, kCommandRemoveEvent)), kAck);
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
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);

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
  ExpectEventFrame(SendAndReadReply(fd, RequestFrame(7, kCommandReportEvent)),
                   {0x03, 0x00, 0x05, 0x00, 0x07, 0x00, 0x2A}, 7);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(7, kCommandRemoveEvent)), kAck);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(7, kCommandReportEvent)), kAck);
}

// Table changes reach the file only at a poll that finds no event pending.
TEST_F(Reader, TableIsSavedOnlyWhenNoEventIsPending) {
  StartWithReader();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  WriteCard("00DF2C04");
  ASSERT_FALSE(AwaitEvent(fd, 1).empty());
  EXPECT_EQ(SendAndReadReply(fd, SetCardRequest(1, 3, 223, 11268)), kAck);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)).size(), 31u);
  EXPECT_FALSE(FileExists(kTablePath));
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandRemoveEvent)), kAck);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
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
  EXPECT_EQ(SendAndReadReply(second, RequestFrame(1, kCommandPing)), kAck);
  EXPECT_EQ(SendAndReadReply(first, RequestFrame(1, kCommandRelay, {kRelayOn})), kRelayReply);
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
    ASSERT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandPing)), kAck);
    // 0x37 waits for the event lock once its thread has taken it off the socket; the clock
    // request then stays in the socket behind it.
    Bytes remove = RequestFrame(1, kCommandRemoveEvent);
    Bytes clock = RequestFrame(1, kCommandReadClock);
    const std::vector<pid_t> waiting_before = ThreadsWaitingIn(daemon_.pid, "futex");
    ASSERT_TRUE(WriteAll(fd, remove));
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::vector<pid_t> waiting = ThreadsWaitingIn(daemon_.pid, "futex");
          bool one_more = std::any_of(waiting.begin(), waiting.end(), [&](pid_t tid) {
            return std::find(waiting_before.begin(), waiting_before.end(), tid) ==
                   waiting_before.end();
          });
          return one_more && DaemonReceiveQueue(fd) == 0;
        },
        5000))
        << "no thread came to wait for the event lock";
    ASSERT_TRUE(WriteAll(fd, clock));
    ASSERT_TRUE(
        WaitUntil([&] { return DaemonReceiveQueue(fd) == static_cast<long>(clock.size()); }, 5000));
    const uint16_t port = LocalPort(fd);
    if (reset) {
      CloseWithReset(fd);
    } else {
      close(fd);
    }
    // The replies go out only once the daemon's end has the close (or is gone with the reset).
    ASSERT_TRUE(WaitUntil(
        [&] { return DaemonConnectionState(port) == (reset ? -1 : kTcpCloseWait); }, 5000))
        << "state " << DaemonConnectionState(port);
    ASSERT_EQ(unlink(kCheckHold), 0);
    ASSERT_TRUE(WaitForOut("rfid get read real time, return ack", 5000, i + 1));
  }
  int fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(2, kCommandPing)), kAck);
}

// Stopping and continuing the daemon (job control, a debugger) interrupts the reader's wait.
TEST_F(Reader, StopAndContinueDoNotEndReader) {
  StartWithReader();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(kill(daemon_.pid, SIGSTOP), 0);
    ASSERT_TRUE(WaitUntil([&] { return AllThreadsIn(daemon_.pid, 'T'); }, 5000)) << "not stopped";
    ASSERT_EQ(kill(daemon_.pid, SIGCONT), 0);
    // Every thread back asleep in its wait, the reader's interrupted one among them.
    ASSERT_TRUE(WaitUntil([&] { return AllThreadsIn(daemon_.pid, 'S'); }, 5000))
        << "not back in its waits";
  }
  int fd = Connect();
  ASSERT_GE(fd, 0);
  WriteCard("00DF2C04");
  ExpectEventFrame(AwaitEvent(fd, 1), {0x03, 0x00, 0x03, 0x00, 0xDF, 0x2C, 0x04}, 1);
  EXPECT_EQ(Out().find("select"), std::string::npos) << Out();
}

}  // namespace

namespace {

// The card check holds the event lock, so a script that never answers would hold every poll (and
// with it every save) for as long as it hangs. Each script is killed at its deadline instead, the
// card is refused, and the reader goes on with the next card.
struct HangingCheck {
  const char* name;
  const char* hang;  // what CheckCard.sh does for the first card; the sleep names the case
  const char* sleep_args;
};

class HungCardCheck : public Reader, public testing::WithParamInterface<HangingCheck> {};

TEST_P(HungCardCheck, IsKilledAtItsDeadlineAndTheNextCardIsRead) {
  const HangingCheck& c = GetParam();
  WriteScript("CheckCard.sh", std::string("echo \"$#:$1\" >> /mnt/checkcard.calls\n"
                                          "if [ \"$1\" = 0022311268 ]; then\n") +
                                  c.hang +
                                  "\nexit 0\nfi\n"
                                  "cat \"/mnt/cards/$1\" 2>/dev/null || echo Error\n");
  SetCheckAnswer("0000700042", "5:resident\n");
  // Left over by someone else (a daemon killed before it could end its scripts).
  const int strays = LiveProcessesRunning(c.sleep_args);
  StartWithReader();
  int fd = Connect();
  ASSERT_GE(fd, 0);

  WriteCard("00DF2C04");
  ASSERT_TRUE(WaitForLines(kCheckCalls, 1));
  // This poll waits for the event lock, which the reader holds until the script is killed.
  int64_t start = NowMs();
  Bytes event = SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent), 20000);
  int64_t waited = NowMs() - start;
  ExpectEventFrame(event, {0x03, 0x00, 0x03, 0x00, 0xDF, 0x2C, 0x04}, 1);
  EXPECT_LE(waited, 3000 + 1000 + 2000) << "deadline, SIGTERM grace, margin";
  EXPECT_TRUE(HasLinesInOrder(Out(), {"rfid script did not answer and end within 3 s, killed: "
                                      "/mnt/nand1-2/tormel/sbin/CheckCard.sh \"0022311268\""}));
  EXPECT_TRUE(WaitUntil([&] { return LiveProcessesRunning(c.sleep_args) == strays; }, 2000))
      << "the script's group outlived it";
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandRemoveEvent)), kAck);

  WriteCard("0007002A");
  ExpectEventFrame(AwaitEvent(fd, 1), {0x0B, 0x00, 0x05, 0x00, 0x07, 0x00, 0x2A}, 1);
  printf("hung card check (%s): the poll waiting on it answered after %lld ms\n", c.name,
         static_cast<long long>(waited));
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, HungCardCheck,
    testing::Values(HangingCheck{"SleepsForAnHour", "sleep 3601", "sleep 3601"},
                    HangingCheck{"LeavesAChildHoldingItsOutput", "sleep 3602 &", "sleep 3602"}),
    [](const testing::TestParamInfo<HangingCheck>& info) { return std::string(info.param.name); });

// A reader that goes away (USB adapter re-plugged, cable pulled) leaves its line reading as end of
// file or failing at once. The daemon closes it, runs no script and logs no read while it is
// away, keeps serving its clients, and opens the same path again once a new device is behind it.
TEST_F(Reader, HungUpReaderIsOpenedAgainAtTheSamePath) {
  constexpr char kLink[] = "/mnt/reader";
  ASSERT_TRUE(OpenPty(&pty_));
  ASSERT_EQ(symlink(pty_.slave_path.c_str(), kLink), 0);
  ASSERT_TRUE(StartDaemon(&daemon_, {kLink}));
  ASSERT_TRUE(WaitForOut("Waiting for incoming connections...", 10000, 2)) << Out() << Err();
  int fd = Connect();
  ASSERT_GE(fd, 0);
  WriteCard("00DF2C04");
  ExpectEventFrame(AwaitEvent(fd, 1), {0x03, 0x00, 0x03, 0x00, 0xDF, 0x2C, 0x04}, 1);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandRemoveEvent)), kAck);

  // Unplugged: the device node goes away with the device. (A pseudo-terminal's number is soon
  // given to another, which must not be found behind the old path.)
  ASSERT_EQ(symlink("/dev/pts/absent", "/mnt/reader.new"), 0);
  ASSERT_EQ(rename("/mnt/reader.new", kLink), 0);
  ClosePty(&pty_);
  ASSERT_TRUE(WaitForOut("RFID reader /mnt/reader hung up (", 5000)) << Out();
  EXPECT_TRUE(WaitForOut("); reopening it once a second\r\n", 1000)) << Out();
  const int control_calls = LineCount(kControlCalls);
  const int reads = CountOf(Out(), "size:");
  SleepMs(2500);
  EXPECT_EQ(LineCount(kControlCalls), control_calls);
  EXPECT_EQ(CountOf(Out(), "size:"), reads);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandPing)), kAck);

  // A new device appears behind the same path.
  ASSERT_TRUE(OpenPty(&pty_));
  ASSERT_EQ(symlink(pty_.slave_path.c_str(), "/mnt/reader.new"), 0);
  ASSERT_EQ(rename("/mnt/reader.new", kLink), 0);
  ASSERT_TRUE(WaitForOut("RFID reader /mnt/reader reopened\r\n", 5000)) << Out();
  WriteCard("0007002A");
  ExpectEventFrame(AwaitEvent(fd, 1), {0x03, 0x00, 0x03, 0x00, 0x07, 0x00, 0x2A}, 1);
  close(fd);
}

// Whatever bytes a frame carries, its card text cannot put control sequences or line breaks into
// the log.
TEST_F(Reader, CardTextIsEscapedInTheLog) {
  StartWithReader();
  WriteSerial({0x02, 0x1B, '[', '2', 'J', '\n', 'O', 'K', '\\', '0', '0', 0x03});
  ASSERT_TRUE(WaitForOut("RFID zt44 get UUID:", 5000));
  const std::string out = Out();
  EXPECT_TRUE(HasLinesInOrder(out, {"RFID zt44 get UID HEX with Site:Card:\\x1B[2J \\x0AOK\\x5C"}));
  EXPECT_EQ(out.find('\x1B'), std::string::npos);
  // A normal card's line stays as it was.
  WriteCard("00DF2C04");
  ASSERT_TRUE(WaitForOut("RFID zt44 get UUID:", 5000, 2));
  EXPECT_TRUE(HasLinesInOrder(Out(), {"RFID zt44 get UID HEX with Site:Card:00DF 2C04"}));
}

}  // namespace
