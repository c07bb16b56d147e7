// rfidd end to end: the real binary on its production paths and port, in a private namespace.
// Start-up and exits, the command server and the protocol as a client sees them on the wire.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "request_frames.h"

using namespace sandbox;
using namespace e2e;

namespace {

using Rfidd = DaemonTest;

// A listening socket on port 1888, as another program holding the port would have.
int HoldPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1888);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 3) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Starts a connection to port 1888 without waiting for it to be accepted.
int ConnectNoWait() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1888);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// Seconds, minutes, hours, weekday + 1, day, month, year - 2000 of the local time.
Bytes NowAsClockData() {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  return {static_cast<uint8_t>(t.tm_sec),       static_cast<uint8_t>(t.tm_min),
          static_cast<uint8_t>(t.tm_hour),      static_cast<uint8_t>(t.tm_wday + 1),
          static_cast<uint8_t>(t.tm_mday),      static_cast<uint8_t>(t.tm_mon + 1),
          static_cast<uint8_t>(t.tm_year - 100)};
}

TEST_F(Rfidd, ServesWithoutReaderUnlessGivenExactlyOneArgument) {
  Pty pty;
  ASSERT_TRUE(OpenPty(&pty));
  const std::vector<std::vector<std::string>> cases = {
      {},
      {pty.slave_path, pty.slave_path},
      {"/dev/nonexistent", "two", "three"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::Message() << args.size() << " arguments");
    ASSERT_TRUE(StartDaemon(&daemon_, args));
    int fd = Connect();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandPing)), kAck);
    // Standard output is a file here: lines must reach it while the daemon runs.
    EXPECT_EQ(Out().rfind(std::string(kTableMissingLine) + kServerReady, 0), 0u) << Out();
    EXPECT_EQ(Out().find("RFID "), std::string::npos) << Out();
    close(fd);
    Stop();
  }
  ClosePty(&pty);
}

TEST_F(Rfidd, MissingSerialDeviceEndsWith255BeforeTheServer) {
  ASSERT_TRUE(StartDaemon(&daemon_, {"/dev/nonexistent"}));
  int status = WaitDaemonExit(&daemon_, 10000);
  ASSERT_NE(status, -1) << "rfidd did not end";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(Out(), std::string(kTableMissingLine) +
                       "RFID Opening serial /dev/nonexistent\r\n"
                       "Error opening serial port /dev/nonexistent... exiting"
                       "\nRFID serial port /dev/nonexistent: No such file or directory\r\n");
  EXPECT_EQ(Connect(200), -1);
}

TEST_F(Rfidd, ValidSerialDeviceStartsReaderOneSecondBeforeServer) {
  ASSERT_TRUE(OpenPty(&pty_));
  int64_t started = NowMs();
  ASSERT_TRUE(StartDaemon(&daemon_, {pty_.slave_path}));
  int64_t reader_seen = -1, server_seen = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::string out = Out();
        if (reader_seen < 0 &&
            out.find("RFID Waiting for data on serial ports") != std::string::npos)
          reader_seen = NowMs();
        if (out.find("Socket created") != std::string::npos) server_seen = NowMs();
        return server_seen >= 0;
      },
      10000));
  ASSERT_GE(reader_seen, 0);
  // The daemon sleeps one second after starting the reader; only lower bounds are safe.
  EXPECT_GE(server_seen - started, 1000);
  EXPECT_GE(server_seen - reader_seen, 700);
  ASSERT_TRUE(WaitForOut("Waiting for incoming connections...", 5000, 2));
  EXPECT_EQ(Out(), std::string(kTableMissingLine) + "RFID Opening serial " + pty_.slave_path +
                       "\r\nRFID Waiting for data on serial ports\r\n" + kServerReady);
}

TEST_F(Rfidd, PortInUseStopsOnlyTheServer) {
  int holder = HoldPort();
  ASSERT_GE(holder, 0);

  // Without a reader nothing is left to run: the daemon ends normally.
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int status = WaitDaemonExit(&daemon_, 10000);
  ASSERT_NE(status, -1) << "rfidd did not end";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Err(), "bind failed. Error: Address already in use\n");
  EXPECT_EQ(Out(), std::string(kTableMissingLine) + "Socket created\nRFID end... \r\n");
  ExpectNoSanitizerReport();

  // With a reader the daemon goes on reading cards, with no server.
  ASSERT_TRUE(OpenPty(&pty_));
  ASSERT_TRUE(StartDaemon(&daemon_, {pty_.slave_path}));
  // Only the new run prints the opening line; the old run's lines may still be in the files.
  ASSERT_TRUE(WaitForOut("RFID Opening serial", 10000));
  ASSERT_TRUE(WaitUntil([] { return Err().find("bind failed") != std::string::npos; }, 10000));
  EXPECT_EQ(Err(), "bind failed. Error: Address already in use\n");
  WriteCard("00DF2C04");
  ASSERT_TRUE(WaitForLines(kShortCalls, 1)) << Out() << Err();
  EXPECT_EQ(ReadFile(kShortCalls), "1:0022311268\n");
  EXPECT_EQ(Out().find("bind done"), std::string::npos) << Out();
  EXPECT_EQ(Out().find("RFID end"), std::string::npos) << Out();
  close(holder);
}

TEST_F(Rfidd, ConnectionLifecycleAndHexDumpAreLogged) {
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int talker = Connect();
  ASSERT_GE(talker, 0);
  EXPECT_EQ(SendAndReadReply(talker, RequestFrame(0x01, kCommandPing)), kAck);
  // "Handler assigned" comes from the accept loop, the rest from the connection's own thread:
  // only the order within each thread is fixed.
  EXPECT_TRUE(WaitForOut("Handler assigned", 5000));
  EXPECT_TRUE(HasLinesInOrder(
      Out(), {"Connection accepted", "[0]=0x7E, [1]=0x04, [2]=0x01, [3]=0x20, [4]=0xDE, [5]=0xFF, ",
              "rfid client_message[0]=0x7E", "rfid cmd=20"}));

  int silent = Connect();
  ASSERT_GE(silent, 0);
  close(silent);
  ASSERT_TRUE(WaitForOut("Client disconnected", 5000));
  EXPECT_TRUE(WaitForOut("Handler assigned", 5000, 2));
  EXPECT_EQ(CountOf(Out(), "Connection accepted\n"), 2);

  // The first connection is not affected by the second one's end.
  EXPECT_EQ(SendAndReadReply(talker, RequestFrame(0x02, kCommandPing)), kAck);
  close(talker);
  EXPECT_TRUE(WaitForOut("Client disconnected", 5000, 2));
}

// Each chunk is sent alone, then a probe: the probe's acknowledgement must be the next thing
// after the chunk's own reply, so a chunk that must get no reply is seen to get none.
TEST_F(Rfidd, ChunksGetAtMostOneReply) {
  struct Case {
    const char* name;
    Bytes chunk;
    Bytes reply;
    const char* log_line;
  };
  const Bytes two_frames = [] {
    Bytes b = RequestFrame(5, kCommandPing);
    Bytes clock = RequestFrame(6, kCommandReadClock);
    b.insert(b.end(), clock.begin(), clock.end());
    return b;
  }();
  const std::vector<Case> cases = {
      {"single start byte", {kFrameStart}, kAck, "rfid get default cmd:00, return ack"},
      {"no start byte", {0x41, 0x04, 0x01, 0x20, 0xDE, 0xFF}, {}, "rfid client_message[0]=0x41"},
      {"length not below size",
       {kFrameStart, 0x05, 0x01, kCommandReadClock, 0x00},
       {},
       "rfid warning: read_size:5 < cmd_size:5"},
      {"unknown command", RequestFrame(3, 0x99), kAck, "rfid get default cmd:99, return ack"},
      // The current time as data: were the clock ever set from it, it would barely move.
      {"write clock", RequestFrame(2, kCommandWriteClock, NowAsClockData()), kAck,
       "rfid get Write real time clock, return ack"},
      {"remove event, none pending", RequestFrame(4, kCommandRemoveEvent), kAck,
       "rfid get remove laste event, return ack"},
      {"relay without data byte",
       {kFrameStart, 0x03, 0x01, kCommandRelay},
       kRelayReply,
       "rfid get relay control, return ack"},
      {"two frames in one chunk", two_frames, kAck, "rfid cmd=20"},
  };
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int seen = CountOf(Out(), c.log_line);
    ASSERT_TRUE(WriteAll(fd, c.chunk));
    ASSERT_TRUE(WaitForOut(c.log_line, 5000, seen + 1));
    ASSERT_TRUE(WriteAll(fd, RequestFrame(0x7F, kCommandPing)));
    Bytes want = c.reply;
    want.insert(want.end(), kAck.begin(), kAck.end());
    Bytes got;
    WaitUntil(
        [&] {
          Bytes more = ReadAvailable(fd, 20);
          got.insert(got.end(), more.begin(), more.end());
          return got.size() >= want.size();
        },
        5000);
    Bytes extra = ReadAvailable(fd, 50);
    got.insert(got.end(), extra.begin(), extra.end());
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(CountOf(Out(), "rfid get read real time"), 0) << "second frame of a chunk was handled";
  EXPECT_FALSE(FileExists(kRelayCalls));
  // Nothing pending and nothing changed: polling writes no table file.
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(8, kCommandReportEvent)), kAck);
  EXPECT_FALSE(FileExists(kTablePath));
  EXPECT_EQ(CountOf(Out(), "rfid WriteRfidAuthFile"), 0);
}

TEST_F(Rfidd, TwoClientsAreServedIndependently) {
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int a = Connect();
  int b = Connect();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ExpectClockFrame(SendAndReadReply(a, RequestFrame(0x11, kCommandReadClock)), 0x11);
  ExpectClockFrame(SendAndReadReply(b, RequestFrame(0x22, kCommandReadClock)), 0x22);
  ExpectClockFrame(SendAndReadReply(a, RequestFrame(0x33, kCommandReadClock)), 0x33);

  // A request arriving in two pieces is two chunks: the tail starts without 0x7E and is dropped.
  Bytes clock = RequestFrame(0x44, kCommandReadClock);
  ASSERT_TRUE(WriteAll(b, Bytes(clock.begin(), clock.begin() + 2)));
  ASSERT_TRUE(WaitForOut("rfid warning: read_size:2 < cmd_size:4", 5000));
  ASSERT_TRUE(WriteAll(b, Bytes(clock.begin() + 2, clock.end())));
  ASSERT_TRUE(WaitForOut("rfid client_message[0]=0x44", 5000));

  close(a);
  ASSERT_TRUE(WaitForOut("Client disconnected", 5000));
  ExpectClockFrame(SendAndReadReply(b, RequestFrame(0x55, kCommandReadClock)), 0x55);
  EXPECT_EQ(CountOf(Out(), "rfid get read real time, return ack\n"), 4);
}

TEST_F(Rfidd, ChunkLargerThanReceiveBufferIsTwoRequests) {
  Bytes big(2500, 0x00);
  Bytes first = RequestFrame(0x05, kCommandPing);
  Bytes second = RequestFrame(0x06, kCommandReadClock);
  std::copy(first.begin(), first.end(), big.begin());
  std::copy(second.begin(), second.end(), big.begin() + 2000);
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, big));
  Bytes replies;
  WaitUntil(
      [&] {
        Bytes more = ReadAvailable(fd, 20);
        replies.insert(replies.end(), more.begin(), more.end());
        return replies.size() >= 25;
      },
      5000);
  ASSERT_EQ(replies.size(), 25u);
  EXPECT_EQ(Bytes(replies.begin(), replies.begin() + 6), kAck);
  ExpectClockFrame(Bytes(replies.begin() + 6, replies.end()), 0x06);

  std::string out = Out();
  EXPECT_NE(out.find("[0]=0x7E, [1]=0x04, [2]=0x05, [3]=0x20, "), std::string::npos);
  EXPECT_NE(out.find("[1998]=0x00, [1999]=0x00, \n"), std::string::npos) << out.substr(0, 200);
  EXPECT_NE(out.find("[0]=0x7E, [1]=0x04, [2]=0x06, [3]=0x24, "), std::string::npos);
  EXPECT_NE(out.find("[498]=0x00, [499]=0x00, \n"), std::string::npos);
  EXPECT_EQ(CountOf(out, "[500]="), 1);  // the second chunk ends at index 499
  EXPECT_EQ(CountOf(out, "[2000]="), 0);
}

TEST_F(Rfidd, RelayScriptRunsOnlyForByte0x84) {
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  for (uint8_t value : {0x00, 0x01, 0x48, 0x83, 0x85, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(value));
    EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandRelay, {value})), kRelayReply);
  }
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandRelay, {kRelayOn})), kRelayReply);
  // The script runs in the background; wait for it, then give any stray run time to show.
  ASSERT_TRUE(WaitForLines(kRelayCalls, 1));
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandRelay, {0x04})), kRelayReply);
  SleepMs(300);
  EXPECT_EQ(ReadFile(kRelayCalls), "relay\n");
  EXPECT_EQ(CountOf(Out(), "rfid get relay control, return ack\n"), 8);
}

TEST_F(Rfidd, ClientGoneBeforeItsReplyDoesNotEndDaemon) {
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  for (int i = 0; i < 40; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, RequestFrame(1, kCommandReadClock)));
    if (i % 2 == 0) {
      CloseWithReset(fd);
    } else {
      close(fd);
    }
    // One client at a time, so that the listen backlog never overflows.
    ASSERT_TRUE(WaitForOut("rfid get read real time, return ack", 5000, i + 1));
  }
  int fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandPing)), kAck);
}

TEST_F(Rfidd, AcceptFailuresUnderLowDescriptorLimitDoNotStopServer) {
  constexpr char kEmfile[] = "accept failed: Too many open files\n";
  ASSERT_TRUE(StartDaemon(&daemon_, {}, 32));
  int keeper = Connect();
  ASSERT_GE(keeper, 0);
  EXPECT_EQ(SendAndReadReply(keeper, RequestFrame(1, kCommandPing)), kAck);

  // Connections are made one by one, each waited for until the daemon has taken it; once one is
  // no longer taken (descriptors used up), the rest are only started.
  std::vector<int> flood;
  bool saturated = false;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(ConnectNoWait());
    if (!saturated && !WaitForOut("Connection accepted", 500, i + 2)) saturated = true;
  }
  ASSERT_TRUE(saturated);
  ASSERT_TRUE(WaitUntil([&] { return CountOf(Err(), kEmfile) > 0; }, 10000)) << Err();
  const int accepted = CountOf(Out(), "Connection accepted") - 1;

  // A client connected before the flood is still answered while accepts fail.
  EXPECT_EQ(SendAndReadReply(keeper, RequestFrame(2, kCommandPing)), kAck);
  // The accept loop retries after a pause, not in a busy loop, and logs the first failure only:
  // the next line is due a minute later. It is still trying: it takes a connection as soon as a
  // descriptor is free.
  SleepMs(3000);
  EXPECT_EQ(CountOf(Err(), "\n"), 1) << Err();
  EXPECT_EQ(CountOf(Err(), kEmfile), 1) << Err();

  for (int fd : flood) close(fd);
  int fresh = Connect(20000);
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(SendAndReadReply(fresh, RequestFrame(3, kCommandPing), 10000), kAck);
  EXPECT_EQ(SendAndReadReply(keeper, RequestFrame(4, kCommandPing)), kAck);
  const std::string out = Out();
  const size_t again = out.find("\naccepting connections again after ");
  ASSERT_NE(again, std::string::npos) << out;
  int failures = 0;
  char rest[32] = {};
  EXPECT_EQ(sscanf(out.c_str() + again,
                   "\naccepting connections again after %d failed accepts%1[\n]", &failures, rest),
            2);
  EXPECT_NE(out.find("Connection accepted", again), std::string::npos);
  EXPECT_GE(failures, 20) << "the loop retries ten times a second";
  EXPECT_EQ(CountOf(Err(), "\n"), 1) << Err();
  // The figures for the benchmark page (ctest -V shows them).
  printf(
      "flood under a 32-descriptor limit: %zu connections, %d accepted, %d failed accepts in "
      "%.1f s of saturation, %d lines on stderr; the first and a new client answered\n",
      flood.size(), accepted, failures, failures / 10.0, CountOf(Err(), "\n"));
}

// Relay commands from many clients at once: each is answered and logged, but the relay script
// runs once at a time; a command that comes during a pulse is served by it.
TEST_F(Rfidd, RelayFloodRunsOneScriptAtATime) {
  // A pulse that takes a while, as a real one does.
  WriteScript("relay.sh", "echo relay >> /mnt/relay.calls\nsleep 0.31\n");
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  constexpr int kClients = 8;
  constexpr int kFloodMs = 10000;
  std::atomic<int> sent{0}, answered{0};
  std::atomic<bool> flooding{true};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int fd = Connect();
      if (fd < 0) return;
      while (flooding) {
        ++sent;
        if (SendAndReadReply(fd, RequestFrame(static_cast<uint8_t>(c + 1), kCommandRelay,
                                              {kRelayOn})) == kRelayReply)
          ++answered;
        // Paced, so that the log (a few hundred bytes a command) stays within the test's tmpfs.
        SleepMs(5);
      }
      close(fd);
    });
  }
  // Pulses under way (a script started in the background is no longer the daemon's child), and
  // the daemon's processes.
  int most_pulses = 0, most_processes = 0;
  for (int64_t end = NowMs() + kFloodMs; NowMs() < end; SleepMs(20)) {
    most_pulses = std::max(most_pulses, LiveProcessesRunning("sleep 0.31"));
    most_processes = std::max(most_processes, LiveDescendantCount(daemon_.pid));
  }
  flooding = false;
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(WaitUntil([&] { return LiveProcessesRunning("sleep 0.31") == 0; }, 5000));
  ASSERT_TRUE(WaitForOut("rfid get relay control, return ack\n", 5000, sent))
      << CountOf(Out(), "rfid get relay control, return ack\n") << " of " << sent
      << Err().substr(0, 2000);

  EXPECT_EQ(most_pulses, 1);
  // relay.sh's shell and its sleep; three where sh -c does not hand over to the script.
  EXPECT_LE(most_processes, 3);
  EXPECT_GT(LineCount(kRelayCalls), 1);
  EXPECT_EQ(answered.load(), sent.load());
  const std::string out = Out();
  EXPECT_EQ(CountOf(out, "rfid get relay control, return ack\n"), sent.load());
  EXPECT_EQ(LineCount(kRelayCalls) +
                CountOf(out, "rfid relay.sh is still running: its pulse serves this command\n"),
            sent.load());
  printf(
      "relay flood: %d clients for %d s sent %d relay commands, each answered and logged; %d "
      "pulses, at most %d at once, at most %d processes of the daemon's at once\n",
      kClients, kFloodMs / 1000, sent.load(), LineCount(kRelayCalls), most_pulses, most_processes);
}

// Eight clients at once, each sending requests in turn: their lines interleave, but every line is
// whole and each connection's lines come in the order of its requests, also when the daemon
// writes the lines of many requests at once.
TEST_F(Rfidd, ConnectionsAtOnceLogEachRequestWholeAndInOrder) {
  constexpr int kClients = 8;
  constexpr int kRequests = 500;
  // Client c sends command 0x90 + c, answered as an unknown command, with the request's number
  // as data: every line but "rfid client_message[0]=0x7E" tells whose it is.
  auto request = [](int c, int r) {
    return RequestFrame(static_cast<uint8_t>(c + 1), static_cast<uint8_t>(0x90 + c),
                        {static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)});
  };
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      int fd = Connect();
      if (fd < 0) return;
      for (int r = 0; r < kRequests; ++r) {
        if (SendAndReadReply(fd, request(c, r)) == kAck) ++answered;
      }
      close(fd);
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_EQ(answered.load(), kClients * kRequests);
  ASSERT_TRUE(WaitForOut("Client disconnected", 5000, kClients));

  const std::set<std::string> shared_lines = {
      std::string(kTableMissingLine, strlen(kTableMissingLine) - 1),
      "Socket created",
      "bind done",
      "Waiting for incoming connections...",
      "Connection accepted",
      "Handler assigned",
      "rfid client_message[0]=0x7E",
      "Client disconnected"};
  std::map<int, std::vector<std::string>> got;  // by command
  int strays = 0;
  for (const std::string& line : SplitLines(Out())) {
    unsigned command = 0;
    if (sscanf(line.c_str(), "[0]=0x7E, [1]=0x06, [2]=0x%*2x, [3]=0x%2x, ", &command) == 1 ||
        sscanf(line.c_str(), "rfid cmd=%2x", &command) == 1 ||
        sscanf(line.c_str(), "rfid get default cmd:%2x,", &command) == 1) {
      got[static_cast<int>(command)].push_back(line);
    } else if (shared_lines.count(line) == 0 && ++strays <= 3) {
      ADD_FAILURE() << "a line cut or mixed: " << line;
    }
  }
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    std::vector<std::string> want;
    char text[128];
    for (int r = 0; r < kRequests; ++r) {
      want.push_back(LogDumpLine(request(c, r)));
      snprintf(text, sizeof text, "rfid cmd=%02X", 0x90 + c);
      want.push_back(text);
      snprintf(text, sizeof text, "rfid get default cmd:%02X, return ack", 0x90 + c);
      want.push_back(text);
    }
    EXPECT_EQ(FirstDifference(got[0x90 + c], want), "");
  }
  EXPECT_EQ(CountOf(Out(), "rfid client_message[0]=0x7E\n"), kClients * kRequests);
}

// A client that sends requests and never reads the replies: once a reply has waited for the send
// time-out, its connection is closed and its thread ends; other clients are served meanwhile.
TEST_F(Rfidd, ClientThatStopsReadingIsClosedAfterTheSendTimeOut) {
  // Small send buffers in this test's network namespace, so that a few hundred replies fill them.
  ASSERT_TRUE(WriteFile("/proc/sys/net/ipv4/tcp_wmem", "4096 4096 4096"));
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int other = Connect();
  ASSERT_GE(other, 0);
  EXPECT_EQ(SendAndReadReply(other, RequestFrame(1, kCommandPing)), kAck);
  const int threads = ThreadCount(daemon_.pid);

  int silent = Connect(5000, 4096);
  ASSERT_GE(silent, 0);
  // One request at a time, each taken off the socket before the next, until one stays: the
  // daemon is stuck sending a reply.
  int requests = 0;
  bool stuck = false;
  while (!stuck && requests < 20000) {
    ASSERT_TRUE(WriteAll(silent, RequestFrame(2, kCommandReadClock)));
    ++requests;
    stuck = !WaitUntil([&] { return DaemonReceiveQueue(silent) == 0; }, 300,
                       std::chrono::microseconds(200));
  }
  ASSERT_TRUE(stuck) << requests << " requests all taken";
  const int64_t stuck_at = NowMs();
  EXPECT_EQ(ThreadCount(daemon_.pid), threads + 1);

  EXPECT_EQ(SendAndReadReply(other, RequestFrame(3, kCommandReadClock)).size(), 19u);
  ASSERT_TRUE(WaitUntil([&] { return Err().find("send failed: ") != std::string::npos; }, 20000));
  const int64_t waited = NowMs() - stuck_at;
  EXPECT_EQ(Err(), "send failed: Resource temporarily unavailable\n");
  EXPECT_GE(waited, 10000 - 1000);
  EXPECT_LE(waited, 10000 + 3000);
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount(daemon_.pid) == threads; }, 2000));
  // What was sent before is still readable (the last reply perhaps in part); then the
  // connection ends. The kernel may take seconds to resume a connection whose window was shut.
  bool ended = false;
  for (int64_t until = NowMs() + 30000; !ended && NowMs() < until;) {
    struct pollfd p = {silent, POLLIN, 0};
    char buf[512];
    ended = poll(&p, 1, 1000) == 1 && recv(silent, buf, sizeof buf, 0) == 0;
  }
  EXPECT_TRUE(ended) << "connection still open";
  close(silent);
  EXPECT_EQ(SendAndReadReply(other, RequestFrame(4, kCommandPing)), kAck);
  printf("client that stops reading: stuck after %d requests, closed %lld ms later\n", requests,
         static_cast<long long>(waited));
}

// A building's management software may keep many connections open. A thousand at once must
// each get a thread and an answer, also on the 32-bit device, where default-sized thread stacks
// would use up the address space long before.
TEST_F(Rfidd, HoldsAThousandConnectionsAndAnswersEach) {
  constexpr int kConnections = 1000;
  constexpr int kOpenFiles = kConnections + 100;
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < static_cast<rlim_t>(kOpenFiles)) {
    GTEST_SKIP() << "the open-files limit cannot be raised to " << kOpenFiles;
  }
  const rlim_t old_soft = limit.rlim_cur;
  limit.rlim_cur = kOpenFiles;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(StartDaemon(&daemon_, {}, kOpenFiles));

  std::vector<int> held;
  int answered_first = 0, answered_again = 0;
  for (int i = 0; i < kConnections; ++i) {
    int fd = Connect(20000);
    if (fd < 0) break;
    held.push_back(fd);
    if (SendAndReadReply(fd, RequestFrame(1, kCommandPing), 20000) == kAck) ++answered_first;
  }
  // All of them open now: each is answered again.
  for (int fd : held) {
    if (SendAndReadReply(fd, RequestFrame(2, kCommandPing), 20000) == kAck) ++answered_again;
  }
  for (int fd : held) close(fd);
  limit.rlim_cur = old_soft;
  setrlimit(RLIMIT_NOFILE, &limit);

  EXPECT_EQ(held.size(), static_cast<size_t>(kConnections));
  EXPECT_EQ(answered_first, kConnections);
  EXPECT_EQ(answered_again, kConnections);
  EXPECT_EQ(Err(), "");
  printf("%d connections held at once: %d answered when opened, %d answered again with all open\n",
         kConnections, answered_first, answered_again);
}

// Sanitizer runtimes reserve terabytes of address space and cannot live under an address-space
// limit, so the thread-creation failure below is provoked in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

long VmSizeBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7)) * 1024;
  }
  return -1;
}

TEST_F(Rfidd, ThreadCreationFailureClosesOnlyThatConnection) {
  if (kSanitized) GTEST_SKIP() << "needs an address-space limit";
  // qemu reserves the whole 32-bit guest space up front, so the limit would not bite.
  if (sandbox::Emulated()) GTEST_SKIP() << "needs an address-space limit, which emulation hides";
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int keeper = Connect();
  ASSERT_GE(keeper, 0);
  ASSERT_EQ(SendAndReadReply(keeper, RequestFrame(1, kCommandPing)), kAck);
  // Room for a few more connection-thread stacks, then no more.
  long vm = VmSizeBytes(daemon_.pid);
  ASSERT_GT(vm, 0);
  struct rlimit limit = {static_cast<rlim_t>(vm + (1 << 20)), static_cast<rlim_t>(vm + (1 << 20))};
  ASSERT_EQ(prlimit(daemon_.pid, RLIMIT_AS, &limit, nullptr), 0);

  std::vector<int> served;
  int refused = -1;
  for (int i = 0; i < 64 && refused < 0; ++i) {
    int fd = Connect();
    ASSERT_GE(fd, 0);
    if (SendAndReadReply(fd, RequestFrame(2, kCommandPing), 1000) == kAck) {
      served.push_back(fd);
    } else {
      refused = fd;
    }
  }
  ASSERT_GE(refused, 0) << "every connection got a thread";
  RecordProperty("served_before_refusal", static_cast<int>(served.size()));
  ASSERT_TRUE(
      WaitUntil([] { return Err().find("could not create thread: ") != std::string::npos; }, 5000))
      << Err();
  // The refused connection was closed by the daemon, not left hanging.
  struct pollfd ended = {refused, POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, 5000), 1) << "refused connection left open";
  char byte;
  EXPECT_LE(recv(refused, &byte, 1, MSG_DONTWAIT), 0);
  close(refused);
  EXPECT_EQ(SendAndReadReply(keeper, RequestFrame(3, kCommandPing)), kAck);

  // Threads that end leave room for new ones: the server goes on.
  for (int fd : served) close(fd);
  ASSERT_TRUE(WaitForOut("Client disconnected", 5000, static_cast<int>(served.size())));
  int fresh = Connect();
  ASSERT_GE(fresh, 0);
  EXPECT_EQ(SendAndReadReply(fresh, RequestFrame(4, kCommandPing)), kAck);
}

// The timer fields ("<kind>:<due in 1/100 s>") of the daemon's ends of established connections
// on port 1888, from the kernel's socket table.
std::vector<std::string> ServerSideTimers() {
  std::vector<std::string> timers;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer;
    fields >> slot >> local >> remote >> state >> queues >> timer;
    if (local.size() > 5 && local.substr(local.size() - 5) == ":0760" && state == "01") {
      timers.push_back(timer);
    }
  }
  return timers;
}

TEST_F(Rfidd, AcceptedConnectionsUseKeepalive) {
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandPing)), kAck);
  // Kind 2 is the keepalive timer; until the reply is acknowledged the retransmit timer (1) shows.
  std::vector<std::string> timers;
  EXPECT_TRUE(WaitUntil(
      [&] {
        timers = ServerSideTimers();
        return timers.size() == 1 && timers[0].rfind("02:", 0) == 0;
      },
      3000))
      << (timers.empty() ? "no connection" : timers[0]);
  if (timers.size() == 1 && timers[0].size() > 3) {
    long due = std::stol(timers[0].substr(3), nullptr, 16);
    EXPECT_GT(due, 0);
    EXPECT_LE(due, 300 * 100) << "keepalive idle far above a few minutes";
  }
}

}  // namespace
