// rfidctl against the real rfidd in a private namespace: every command as a user runs it, and the
// error paths: no daemon, a stand-in device with replies that are wrong, late or missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "frames.h"
#include "request_frames.h"
#include "station_relay.h"
#include "tools_test.h"

using namespace sandbox;
using namespace e2e;
using namespace tools;

namespace {

using Rfidctl = ToolsTest;

const std::string kRefused = "rfidctl: cannot connect to 127.0.0.1:1888: Connection refused\n";

// A door station beside the fixture's daemon: rfidd always listens on port 1888, so it runs in a
// network namespace of its own, reached through a relay on 127.0.0.1:port of the test's. With a
// reader, cardsim runs on a terminal of that station's own.
class OwnStation {
 public:
  explicit OwnStation(uint16_t port, bool with_reader = false) {
    reader_.program = CARDSIM_PATH;
    if (!StartOwnStation(&daemon_, with_reader ? &reader_ : nullptr) ||
        !StartRelay(&relay_, port, daemon_.pid)) {
      return;
    }
    ready_ = WaitForStation(daemon_.pid, 10000, with_reader ? 2 : 1);
  }
  ~OwnStation() {
    StopRelay(&relay_);
    if (daemon_.pid > 0) {
      ExpectNoSanitizerReport(ReadFile(StationFile(daemon_.pid, "/mnt/rfidd.err")));
      StopDaemon(&daemon_);
    }
    CloseOwnReader(&reader_);
  }
  bool Ready() const { return ready_; }
  std::string Table() const { return ReadFile(StationFile(daemon_.pid, kTablePath)); }
  std::string Log() const { return ReadFile(StationFile(daemon_.pid, "/mnt/rfidd.out")); }
  void Script(const std::string& name, const std::string& body) const {
    WriteFile(StationFile(daemon_.pid, std::string(kSbinDir) + "/" + name), "#!/bin/sh\n" + body,
              0755);
  }
  // A cardsim command; the line it says back once it is carried out, empty when none came.
  std::string Reader(const std::string& command) {
    std::string text = command + "\n";
    if (!WriteAll(reader_.to, Bytes(text.begin(), text.end()))) return "";
    std::string line;
    struct pollfd p = {reader_.from, POLLIN, 0};
    char c;
    while (poll(&p, 1, 5000) == 1 && read(reader_.from, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }

 private:
  Daemon daemon_;
  OwnReader reader_;
  StationRelay relay_;
  bool ready_ = false;
};

TEST_F(Rfidctl, ClockPrintsTheDeviceTime) {
  StartWithoutReader();
  ToolResult r = tools::Rfidctl({"--address", "0x31", "clock"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(FullMatch(r.out, std::string(kTimePattern) + "\n")) << r.out;
  EXPECT_TRUE(IsTimeNearNow(r.out));
  EXPECT_TRUE(HasLinesInOrder(Out(), {"rfid cmd=24", "rfid get read real time, return ack"}));
}

TEST_F(Rfidctl, PollDecodesEventsUntilAckRemovesThem) {
  SetCheckAnswer("0022311268", "517:flat 12\n");
  StartWithReader();
  ToolResult r = tools::Rfidctl({"poll"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "no event\n");

  int fd = Connect();
  ASSERT_GE(fd, 0);
  struct Case {
    const char* frame_text;
    std::string line;
  };
  const Case cases[] = {
      {"00DF2C04", "accepted user 517 site 223 card 11268 code 0022311268 time "},
      // The refused card's frame still carries 517 in its user bytes; it must not be shown.
      {"0007002A", "refused user - site 7 card 42 code 0000700042 time "},
      {"FFFFFFFF", "refused user - site 65535 card 65535 code 6553565535 time "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame_text);
    WriteCard(c.frame_text);
    // Seen on the wire first, so that rfidctl's poll is sure to find it.
    ASSERT_FALSE(AwaitEvent(fd, 1).empty());
    for (int i = 0; i < 2; ++i) {  // a poll does not remove the event
      r = tools::Rfidctl({"poll"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(FullMatch(r.out, c.line + kTimePattern + "\n")) << r.out;
      EXPECT_TRUE(IsTimeNearNow(r.out.substr(c.line.size())));
    }
    r = tools::Rfidctl({"ack"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "event removed; save requested\n");
    r = tools::Rfidctl({"poll"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "no event\n");
  }
  close(fd);
}

TEST_F(Rfidctl, SetCardStoresAndHasTheTableSaved) {
  StartWithReader();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"set-card", "5", "223", "11268"},
       "stored user 5: site 223 card 11268 code 0022311268; save requested\n"},
      {{"set-card", "2", "0000700042"},
       "stored user 2: site 7 card 42 code 0000700042; save requested\n"},
      {{"set-card", "0x10", "0xFFFF", "0"},
       "stored user 16: site 65535 card 0 code 6553500000; save requested\n"},
      {{"set-card", "9999", "1", "65535"},
       "stored user 9999: site 1 card 65535 code 0000165535; save requested\n"},
  };
  std::map<int, std::string> slots;
  for (const Case& c : cases) {
    ToolResult r = tools::Rfidctl(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    int user = std::stoi(c.args[1], nullptr, 0);
    slots[user] = c.out.substr(c.out.find("code ") + 5, 10);
    EXPECT_EQ(ReadFile(kTablePath), TableText(slots));
  }

  // Without the save the change stays in the daemon's memory until some poll.
  ToolResult r = tools::Rfidctl({"--no-save", "set-card", "7", "1", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(kTablePath), TableText(slots));
  EXPECT_EQ(tools::Rfidctl({"poll"}).status, 5);
  slots[7] = "0000100001";
  EXPECT_EQ(ReadFile(kTablePath), TableText(slots));

  // With an event pending the daemon does not save; rfidctl says so and leaves the event.
  int fd = Connect();
  ASSERT_GE(fd, 0);
  WriteCard("00DF2C04");
  ASSERT_FALSE(AwaitEvent(fd, 1).empty());
  r = tools::Rfidctl({"set-card", "8", "2", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string held_back =
      "not saved yet: an event is pending; the device saves at the first poll that finds none "
      "(rfidctl ack removes the event and sends that poll)\n";
  EXPECT_EQ(r.out, "stored user 8: site 2 card 2 code 0000200002; " + held_back);
  EXPECT_EQ(ReadFile(kTablePath), TableText(slots));
  EXPECT_EQ(tools::Rfidctl({"poll"}).status, 0);
  // ack removes the event and sends the poll that saves: the card is on disk when it returns.
  r = tools::Rfidctl({"ack"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "event removed; save requested\n");
  slots[8] = "0000200002";
  EXPECT_EQ(ReadFile(kTablePath), TableText(slots));
  EXPECT_EQ(tools::Rfidctl({"poll"}).status, 5);

  // With --no-save ack only removes the event: the change waits for a later ack's poll.
  WriteCard("00DF2C04");
  ASSERT_FALSE(AwaitEvent(fd, 1).empty());
  r = tools::Rfidctl({"set-card", "9", "3", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = tools::Rfidctl({"--no-save", "ack"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "event removed\n");
  EXPECT_EQ(ReadFile(kTablePath), TableText(slots));
  WriteCard("00DF2C04");
  ASSERT_FALSE(AwaitEvent(fd, 1).empty());
  r = tools::Rfidctl({"ack"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "event removed; save requested\n");
  slots[9] = "0000300003";
  EXPECT_EQ(ReadFile(kTablePath), TableText(slots));
  close(fd);
}

// The daemon acknowledges a user above 9999 and stores nothing: rfidctl must refuse before
// sending, like every other value it cannot store as given.
TEST_F(Rfidctl, SetCardRefusesWhatCannotBeStored) {
  StartWithoutReader();
  const std::vector<std::vector<std::string>> cases = {
      {"set-card", "10000", "1", "1"},
      {"set-card", "5", "65536", "1"},
      {"set-card", "5", "1", "70000"},
      {"set-card", "-1", "1", "1"},
      {"set-card", "5", "+1", "1"},
      {"set-card", "5", "0x", "1"},
      {"set-card", "5", "1.5", "1"},
      {"set-card", "5", "00223112680"},
      {"set-card", "5", "99999000001"},
      {"set-card", "5", "9999900001"},
      {"set-card", "5", "002231126x"},
      {"set-card", "five", "1", "1"},
      {"set-card", "5"},
      {"set-card", "5", "1", "2", "3"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size() > 2 ? args[1] + " " + args[2] : args.back());
    ToolResult r = tools::Rfidctl(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("rfidctl: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(CountOf(Out(), "rfid cmd="), 0) << Out();
}

TEST_F(Rfidctl, ClearOnlyWhenConfirmed) {
  StartWithoutReader();
  ASSERT_EQ(tools::Rfidctl({"set-card", "3", "1", "2"}).status, 0);
  const std::string one_card = TableText({{3, "0000100002"}});
  ASSERT_EQ(ReadFile(kTablePath), one_card);

  for (const char* answer : {"", "n\n", "no\n", "yes please\n"}) {
    SCOPED_TRACE(answer);
    ToolResult r = tools::Rfidctl({"clear"}, answer);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("remove every card from the device at 127.0.0.1:1888? [y/N] "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("rfidctl: not confirmed; nothing was cleared"), std::string::npos);
  }
  EXPECT_EQ(CountOf(Out(), "rfid cmd=86"), 0);
  EXPECT_EQ(ReadFile(kTablePath), one_card);

  ToolResult r = tools::Rfidctl({"clear"}, "y\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "cleared every card; save requested\n");
  EXPECT_TRUE(FileExists(kTablePath));
  EXPECT_EQ(ReadFile(kTablePath), "");

  ASSERT_EQ(tools::Rfidctl({"set-card", "3", "1", "2"}).status, 0);
  r = tools::Rfidctl({"--yes", "clear"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(kTablePath), "");
}

TEST_F(Rfidctl, RelayRunsTheRelayScript) {
  StartWithoutReader();
  ToolResult r = tools::Rfidctl({"relay"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "relay switched\n");
  EXPECT_TRUE(WaitForLines(kRelayCalls, 1));
}

TEST_F(Rfidctl, RawSendsTheBytesAsGiven) {
  StartWithoutReader();
  ToolResult r = tools::Rfidctl({"raw", "7E", "04", "01", "20", "00", "00"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "7E 04 00 04 FB FF\n");

  r = tools::Rfidctl({"--address", "9", "raw", "7e:04:09:24:00:00"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(FullMatch(r.out,
                        "7E 11 00 03 09( [0-9A-F]{2}){7} 66 01 01 00 22 [0-9A-F]{2} "
                        "[0-9A-F]{2}\n"))
      << r.out;

  // The daemon ignores a chunk that does not start with 0x7E: nothing comes back.
  r = tools::Rfidctl({"--timeout", "300", "raw", "41 42 43"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "rfidctl: no reply from 127.0.0.1:1888 to the raw request within 300 ms\n");

  for (const char* bad : {"7E 0", "7E 0G", ""}) {
    SCOPED_TRACE(bad);
    r = tools::Rfidctl({"raw", bad});
    EXPECT_EQ(r.status, 1);
  }
}

// A card from the card reader simulator, through the daemon, to watch; each event printed once
// and removed.
TEST_F(Rfidctl, WatchShowsCardsFromTheSimulatorOnce) {
  SetCheckAnswer("0022311268", "517:flat 12\n");
  ToolProcess sim;
  ASSERT_TRUE(StartTool(&sim, CARDSIM_PATH, {}));
  std::string line;
  ASSERT_TRUE(NextLine(&sim, &line));
  ASSERT_EQ(line.rfind("/dev/pts/", 0), 0u) << line;
  ASSERT_TRUE(StartDaemon(&daemon_, {line}));
  ASSERT_TRUE(WaitForOut("Waiting for incoming connections...", 10000, 2)) << Out() << Err();

  ToolProcess watch;
  ASSERT_TRUE(StartTool(&watch, RFIDCTL_PATH, {"watch", "--count", "2", "--interval", "50"}));
  SendInput(&sim, "card 00DF 2C04\n");
  ASSERT_TRUE(NextLine(&watch, &line)) << watch.err_text;
  EXPECT_TRUE(FullMatch(line, std::string("accepted user 517 site 223 card 11268 code 0022311268 "
                                          "time ") +
                                  kTimePattern))
      << line;
  // Sent only once the first is shown, so that it cannot replace the first on the device.
  SendInput(&sim, "code 7 42\n");
  ASSERT_TRUE(NextLine(&watch, &line)) << watch.err_text;
  EXPECT_TRUE(FullMatch(
      line, std::string("refused user - site 7 card 42 code 0000700042 time ") + kTimePattern))
      << line;
  ToolResult w = FinishTool(&watch);
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(CountOf(w.out, "\n"), 2) << w.out;
  EXPECT_EQ(w.err, "");

  // Both removed by watch.
  EXPECT_EQ(tools::Rfidctl({"poll"}).out, "no event\n");
  EXPECT_EQ(CountOf(Out(), "rfid get remove laste event, return ack"), 2);
  // The daemon first: once the line hangs up it would spin on it.
  Stop();
  ToolResult s = FinishTool(&sim);
  EXPECT_EQ(s.status, 0) << s.err;
}

TEST_F(Rfidctl, WatchEndsWithZeroOnInterrupt) {
  StartWithoutReader();
  ToolProcess watch;
  ASSERT_TRUE(StartTool(&watch, RFIDCTL_PATH, {"watch", "--interval", "2000"}));
  // In its pause between polls, which must end at once.
  ASSERT_TRUE(WaitForOut("rfid cmd=25", 10000));
  kill(watch.pid, SIGINT);
  ToolResult w = FinishTool(&watch, 1500);
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err, "");
}

TEST_F(Rfidctl, NoDaemonIsCannotConnectForEveryCommand) {
  const std::vector<std::vector<std::string>> cases = {
      {"clock"},          {"poll"},  {"ack"},   {"set-card", "1", "2", "3"},
      {"--yes", "clear"}, {"relay"}, {"watch"}, {"raw", "7E"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    ToolResult r = tools::Rfidctl(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kRefused);
  }
  ToolResult r = tools::Rfidctl({"--port", "1889", "clock"});
  EXPECT_EQ(r.err, "rfidctl: cannot connect to 127.0.0.1:1889: Connection refused\n");
  // Loopback is the namespace's only network.
  r = tools::Rfidctl({"--host", "192.0.2.1", "clock"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "rfidctl: cannot connect to 192.0.2.1:1888: Network is unreachable\n");

  // A server whose accept queue is full drops the connection request: no answer at all.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1888);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  int queued = Connect(1000);
  ASSERT_GE(queued, 0);
  r = tools::Rfidctl({"--timeout", "300", "clock"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "rfidctl: cannot connect to 127.0.0.1:1888: no answer within 300 ms\n");
  close(queued);
  close(listener);
}

Bytes WithCheckBytes(Bytes frame) {
  SetCheckBytes(frame.data(), frame.size());
  return frame;
}

// What the device answers, and what rfidctl must make of it. Each request must reach the device
// as one chunk with its own check bytes.
TEST_F(Rfidctl, RepliesThatAreNotTheExpectedFrameAreRejected) {
  const Bytes clock_frame =
      WithCheckBytes({0x7E, 0x11, 0x00, 0x03, 0x01, 0x20, 0x24, 0x0A, 0x02, 0x07, 0x0C, 0x1A, 0x66,
                      0x01, 0x01, 0x00, 0x22, 0x00, 0x00});
  Bytes bad_month = clock_frame;
  bad_month[kMonthAt] = 13;
  bad_month = WithCheckBytes(bad_month);
  Bytes odd_event = WithCheckBytes(Bytes(31, 0x00));
  odd_event[kStartAt] = kFrameStart;
  odd_event[kLengthAt] = kEventFrameSize - kLengthUncounted;
  odd_event[kEventCodeAt] = 0x05;  // neither accepted nor refused
  odd_event = WithCheckBytes(odd_event);
  const Bytes bad_sum = {0x7E, 0x04, 0x00, 0x04, 0xFB, 0x00};

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<FakeReply> script;
    Bytes request;
    int status;
    std::string out;
    std::string err;
  };
  const std::string from = "rfidctl: malformed reply from 127.0.0.1:1888 to ";
  const Case cases[] = {
      {"a good clock reply",
       {"clock"},
       {{clock_frame}},
       RequestFrame(1, kCommandReadClock),
       0,
       "2026-12-07T10:36:32 Monday\n",
       ""},
      {"junk",
       {"clock"},
       {{{'h', 'e', 'l', 'l', 'o'}}},
       RequestFrame(1, kCommandReadClock),
       4,
       "",
       from + "clock (command 0x24): starts with 0x68, not 0x7E: 68 65\n"},
      {"bad check bytes",
       {"--address", "0x42", "ack"},
       {{bad_sum}},
       RequestFrame(0x42, kCommandRemoveEvent),
       4,
       "",
       from + "acknowledge (command 0x37): check bytes FB 00, expected FB FF: 7E 04 00 04 FB 00\n"},
      {"an acknowledgement where the clock belongs",
       {"clock"},
       {{e2e::kAck}},
       RequestFrame(1, kCommandReadClock),
       4,
       "",
       from + "clock (command 0x24): reply code 0x04 with length 4, expected 0x03 with length "
              "17: 7E 04 00 04 FB FF\n"},
      {"a clock field out of range",
       {"clock"},
       {{bad_month}},
       RequestFrame(1, kCommandReadClock),
       4,
       "",
       from + "clock (command 0x24): month 13, not 1..12: 7E 11 00 03 01 20 24 0A 02 07 0D 1A "
              "66 01 01 00 22 A5 B1\n"},
      {"an event code the device never sends",
       {"poll"},
       {{odd_event}},
       RequestFrame(1, kCommandReportEvent),
       4,
       "",
       from + "poll (command 0x25): reply code 0x05 with length 29, expected an event (code 0x0B "
              "or 0x03, length 29) or an acknowledgement: 7E 1D 00 05 00 00 00 00 00 00 00 00 00 "
              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FA FF\n"},
      {"the relay reply to a poll",
       {"poll"},
       {{e2e::kRelayReply}},
       RequestFrame(1, kCommandReportEvent),
       4,
       "",
       from + "poll (command 0x25): reply code 0x03 with length 9, expected an event (code 0x0B "
              "or 0x03, length 29) or an acknowledgement: 7E 09 00 03 01 66 01 00 00 9A 05\n"},
      {"a length byte too small for any frame",
       {"relay"},
       {{{0x7E, 0x02, 0x00, 0x00}}},
       RequestFrame(1, kCommandRelay, {kRelayOn}),
       4,
       "",
       from + "relay (command 0x21): length byte 2, less than the 4 bytes of any frame: 7E 02\n"},
      {"a reply cut short",
       {"--timeout", "300", "clock"},
       {{Bytes(clock_frame.begin(), clock_frame.begin() + 3)}},
       RequestFrame(1, kCommandReadClock),
       4,
       "",
       from + "clock (command 0x24): cut short, 3 of 19 bytes within 300 ms: 7E 11 00\n"},
      {"no reply",
       {"--timeout", "300", "poll"},
       {},
       RequestFrame(1, kCommandReportEvent),
       3,
       "",
       "rfidctl: no reply from 127.0.0.1:1888 to poll (command 0x25) within 300 ms\n"},
      {"the connection closed",
       {"relay"},
       {{{}, true}},
       RequestFrame(1, kCommandRelay, {kRelayOn}),
       4,
       "",
       "rfidctl: no reply from 127.0.0.1:1888 to relay (command 0x21): the connection was "
       "closed\n"},
      {"a good set-card, then junk in reply to its save",
       {"set-card", "5", "223", "11268"},
       {{e2e::kAck}, {{0x00}}},
       SetCardRequest(1, 5, 223, 11268),
       4,
       "",
       from + "save (command 0x25): starts with 0x00, not 0x7E: 00\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice device(c.script);
    ToolResult r = tools::Rfidctl(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
    std::vector<Bytes> received = device.Received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received[0], c.request);
  }
}

// A card list as export writes it, and the table a station holds once it has the list.
const char kCardList[] = "user,site,card\n0,223,11268\n4,7,42\n12,65535,1\n";
const std::map<int, std::string> kListSlots = {
    {0, "0022311268"}, {4, "0000700042"}, {12, "6553500001"}};

TEST_F(Rfidctl, SyncGivesEveryStationExactlyTheList) {
  StartWithReader();
  OwnStation second(1901), third(1902);
  ASSERT_TRUE(second.Ready() && third.Ready());
  // Cards from before, in slots the list leaves empty and in one it fills: all must go.
  const std::map<int, std::string> before = {{3, "0000100002"}, {4, "0000300004"}};
  for (const char* port : {"1888", "1901", "1902"}) {
    for (const auto& [user, code] : before) {
      ASSERT_EQ(tools::Rfidctl({"--port", port, "set-card", std::to_string(user), code}).status, 0);
    }
  }
  ASSERT_EQ(second.Table(), TableText(before));
  ASSERT_TRUE(WriteFile("/mnt/cards.csv", kCardList));
  // An event pending on the fixture's station holds its save back.
  int fd = Connect();
  ASSERT_GE(fd, 0);
  WriteCard("00DF2C04");
  ASSERT_FALSE(AwaitEvent(fd, 1).empty());

  ToolResult r = tools::Rfidctl({"sync", "/mnt/cards.csv", "--host", "127.0.0.1:1888", "--host",
                                 "127.0.0.1:1901", "--port", "1902", "--host", "localhost"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no progress bar off a terminal
  std::vector<std::string> lines = SplitLines(r.out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "127.0.0.1:1888: synced 3 cards; not saved yet: an event is pending; the "
                       "device saves at the first poll that finds none (rfidctl ack removes the "
                       "event and sends that poll)",
                       "127.0.0.1:1901: synced 3 cards; save requested",
                       "localhost:1902: synced 3 cards; save requested",
                   }))
      << r.out;
  EXPECT_EQ(second.Table(), TableText(kListSlots));
  EXPECT_EQ(third.Table(), TableText(kListSlots));
  // Each card one request, acknowledged: the station's log shows the clear and three stores.
  EXPECT_EQ(CountOf(second.Log(), "rfid cmd=86"), 1);
  EXPECT_EQ(CountOf(second.Log(), "rfid cmd=83"), 2 + 3);
  EXPECT_EQ(ReadFile(kTablePath), TableText(before));
  r = tools::Rfidctl({"ack"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "event removed; save requested\n") << Out();
  EXPECT_EQ(ReadFile(kTablePath), TableText(kListSlots));
  close(fd);
}

// The others still sync; the status is that of the first failed station on the command line,
// not of the first to fail.
TEST_F(Rfidctl, SyncGoesOnPastStationsThatFail) {
  OwnStation good(1901);
  ASSERT_TRUE(good.Ready());
  ASSERT_TRUE(WriteFile("/mnt/cards.csv", kCardList));
  // Acknowledges the clear and two cards, then falls silent.
  FakeDevice silent({{e2e::kAck}, {e2e::kAck}, {e2e::kAck}});
  ToolResult r =
      tools::Rfidctl({"sync", "/mnt/cards.csv", "--timeout", "500", "--host", "127.0.0.1", "--host",
                      "127.0.0.1:1999", "--host", "127.0.0.1:1901"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = SplitLines(r.out);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "127.0.0.1:1888: failed after 2 of 3 cards: no reply from 127.0.0.1:1888 "
                       "to set-card (command 0x83) within 500 ms",
                       "127.0.0.1:1901: synced 3 cards; save requested",
                       "127.0.0.1:1999: failed after 0 of 3 cards: cannot connect to "
                       "127.0.0.1:1999: Connection refused",
                   }))
      << r.out;
  EXPECT_EQ(good.Table(), TableText(kListSlots));
  std::vector<Bytes> received = silent.Received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0], RequestFrame(1, kCommandClearCards));
  EXPECT_EQ(received[1], SetCardRequest(1, 0, 223, 11268));
  EXPECT_EQ(received[2], SetCardRequest(1, 4, 7, 42));
  EXPECT_EQ(received[3], SetCardRequest(1, 12, 65535, 1));
}

// A bad list or station list: an error before any station is touched.
TEST_F(Rfidctl, SyncSendsNothingForABadListOrStation) {
  StartWithoutReader();
  ASSERT_EQ(tools::Rfidctl({"set-card", "3", "1", "2"}).status, 0);
  ASSERT_TRUE(WriteFile("/mnt/cards.csv", kCardList));
  ASSERT_TRUE(WriteFile("/mnt/bad.csv", "user,site,card\n1,2,3\n2,70000,1\n"));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"sync", "/mnt/bad.csv"},
       "rfidctl: /mnt/bad.csv:3: site \"70000\" is not a number from 0 to 65535\n"
       "rfidctl: /mnt/bad.csv: nothing was sent\n"},
      {{"sync", "/mnt/cards.csv", "--host", "127.0.0.1", "--host", "127.0.0.1:1888"},
       "rfidctl: sync: station 127.0.0.1:1888 given twice\n"},
      {{"sync", "/mnt/cards.csv", "--host", "127.0.0.1:0"},
       "rfidctl: --host \"127.0.0.1:0\": expected a port from 1 to 65535 after the colon\n"},
      {{"sync", "/mnt/cards.csv", "--host", "127.0.0.1:"},
       "rfidctl: --host \"127.0.0.1:\": expected a port from 1 to 65535 after the colon\n"},
      {{"sync", "/mnt/cards.csv", "--host", ":1888"}, "rfidctl: --host \":1888\": no host\n"},
      {{"sync", "/mnt/cards.csv", "--host", "[::1"},
       "rfidctl: --host \"[::1\": expected [ADDRESS] or [ADDRESS]:PORT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ToolResult r = tools::Rfidctl(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  ToolResult r = tools::Rfidctl({"sync", "/mnt/missing.csv"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, "rfidctl: cannot read /mnt/missing.csv: No such file or directory\n");
  EXPECT_EQ(CountOf(Out(), "rfid cmd=86"), 0);
  EXPECT_EQ(ReadFile(kTablePath), TableText({{3, "0000100002"}}));
}

// On a terminal the bar updates in place on stderr and is gone before the last line.
TEST_F(Rfidctl, SyncShowsProgressOnlyOnATerminal) {
  StartWithoutReader();
  OwnStation second(1901);
  ASSERT_TRUE(second.Ready());
  ASSERT_TRUE(WriteFile("/mnt/cards.csv", kCardList));
  std::string command;
  for (const std::string& word : ProgramCommand(RFIDCTL_PATH)) command += word + " ";
  command += "sync /mnt/cards.csv --host 127.0.0.1 --host 127.0.0.1:1901";
  // script runs it on a pseudo-terminal and copies what it shows, stdout and stderr in order.
  ToolResult r = RunHostTool("script", {"-qec", command, "/dev/null"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(
      r.out.find("\r\033[K[....................] 0/6 cards, 0 synced, 0 failed of 2 stations"),
      std::string::npos)
      << r.out;
  for (const char* station : {"127.0.0.1:1888", "127.0.0.1:1901"}) {
    EXPECT_NE(
        r.out.find(std::string("\r\033[K") + station + ": synced 3 cards; save requested\r\n"),
        std::string::npos)
        << r.out;
  }
  // Nothing of the bar after the last line.
  size_t last = r.out.rfind("save requested\r\n");
  EXPECT_EQ(r.out.find('[', last), std::string::npos) << r.out;
  EXPECT_EQ(second.Table(), TableText(kListSlots));
  EXPECT_EQ(ReadFile(kTablePath), TableText(kListSlots));
}

// A station of its own with a reader, as the bridge's benchmark runs them: cardsim on that
// station's terminal, each card through its rfidd and scripts, fetched through the relay.
TEST_F(Rfidctl, PollThroughTheRelayFindsCardsOfTheStationsOwnReader) {
  OwnStation station(1901, true);
  ASSERT_TRUE(station.Ready()) << station.Log();
  station.Script("RFIDControl.sh", "echo ENABLE\n");
  station.Script("CheckCard.sh", "[ \"$1\" = 0022311268 ] && echo '517:flat 12'\n");
  station.Script("rfid_short.sh", "exit 0\n");
  struct Case {
    const char* command;
    std::string line;
  };
  const Case cases[] = {
      {"card 00DF 2C04", "accepted user 517 site 223 card 11268 code 0022311268 time "},
      {"code 7 42", "refused user - site 7 card 42 code 0000700042 time "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_NE(station.Reader(c.command), "");
    ToolResult r;
    ASSERT_TRUE(WaitUntil(
        [&] {
          r = tools::Rfidctl({"--port", "1901", "poll"});
          return r.status != 5;
        },
        5000, std::chrono::milliseconds(20)))
        << station.Log();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(FullMatch(r.out, c.line + kTimePattern + "\n")) << r.out;
    r = tools::Rfidctl({"--port", "1901", "ack"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Nothing of it on this namespace's own station port.
  EXPECT_EQ(tools::Rfidctl({"poll"}).err, kRefused);
}

TEST_F(Rfidctl, WrongCommandLinesAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"--bogus", "clock"},
      {"--port", "0", "clock"},
      {"--port", "65536", "clock"},
      {"--address", "256", "clock"},
      {"--timeout", "soon", "clock"},
      {"--host"},
      {"clock", "extra"},
      {"import", "only-one"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    ToolResult r = tools::Rfidctl(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("rfidctl: ", 0), 0u) << r.err;
  }
  ToolResult r = tools::Rfidctl({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* section :
       {"NAME\n", "SYNOPSIS\n", "DEVICE COMMANDS\n", "TABLE FILE COMMANDS (offline)\n", "OPTIONS\n",
        "EXIT STATUS\n", "EXAMPLES\n"}) {
    EXPECT_NE(r.out.find(section), std::string::npos) << section;
  }
}

}  // namespace
