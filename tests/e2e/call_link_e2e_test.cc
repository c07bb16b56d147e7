// kv610ui end to end, the call-control link: status reports whole and in pieces, records the panel
// ignores, a service that goes and comes back or is missing, sends that fail, shutdown in every
// link state, a flood of reports while keys are typed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "panel_fixture.h"
#include "pictures.h"
#include "sandbox.h"
#include "thread_state.h"

using namespace panel_e2e;
using sandbox::CountOf;
using sandbox::FileExists;
using sandbox::ReadFile;
using sandbox::WriteFile;

namespace {

constexpr char kFull[] = "NUMBER=3\nFLOOR=2\nDASH=1\n";

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes c = a;
  c.insert(c.end(), b.begin(), b.end());
  return c;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

class LinkTest : public ConnectedPanelTest {
 protected:
  void StartConnected(const std::string& config = kFull) {
    ConnectedPanelTest::StartConnected(config);
  }
  const char* BannerAfterTick() { return BannerName(BannerOf(Screen(Ticks(1)))); }
};

// Reports 0 to 3 set the status; any other status or command changes nothing and prints only the
// receiver's two lines.
TEST_F(LinkTest, StatusReportsAndIgnoredRecords) {
  struct Case {
    const char* name;
    Bytes record;
    int32_t from;       // the status before
    const char* after;  // banner after the next tick
    const char* line;   // what the panel says, or null for nothing
  } cases[] = {
      {"idle", StatusRecord(0), 2, "idle", "kv610ui debug STATUS_IDLE\n"},
      {"ring", StatusRecord(1), 2, "ring", "kv610ui debug STATUS_RING\n"},
      {"in call", StatusRecord(2), 1, "in call", "kv610ui debug STATUS_INCALL\n"},
      {"no answer", StatusRecord(3), 2, "no answer", "kv610ui debug STATUS_NOANSWER\n"},
      {"status 5", StatusRecord(5), 2, "in call", nullptr},
      {"status -1", StatusRecord(-1), 1, "ring", nullptr},
      {"cmd 7", Record(7, "", 1), 2, "in call", nullptr},
      {"a dial echoed", Record(1, "123", 0), 2, "in call", nullptr},
      {"a hang-up echoed", Record(2, "", 3), 2, "in call", nullptr},
  };
  StartConnected();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service_.Deliver(StatusRecord(c.from)));
    size_t from = PanelOut().size();
    ASSERT_TRUE(service_.Deliver(c.record));
    std::string said = PanelOut().substr(from);
    if (c.line != nullptr) {
      EXPECT_EQ(said,
                "kel debug IPC recv size:40\n" + std::string(c.line) + "kel debug IPC recv\n");
    } else {
      EXPECT_EQ(said, "kel debug IPC recv size:40\nkel debug IPC recv\n");
    }
    EXPECT_STREQ(BannerAfterTick(), c.after);
  }
  EXPECT_EQ(ClosePanel(&panel_), 0);
}

// An idle report empties the typed number and the reset keys together: the nine keys of the reset
// sequence before it and the tenth after it do not match.
TEST_F(LinkTest, IdleReportClearsBothKeyBuffers) {
  sandbox::WriteScript("default.sh", "touch /mnt/reset.ran\n");
  StartConnected();
  Png typed = Screen(Keys("730558114") + Ticks(1));
  EXPECT_EQ(SlotsOf(typed), ".114_..");
  ASSERT_TRUE(service_.Deliver(StatusRecord(0)));
  Png cleared = Screen(Ticks(2));
  EXPECT_EQ(SlotsOf(cleared), "._.....");
  Screen(Keys("9*"));
  std::string out = PanelOut();
  EXPECT_TRUE(HasLinesInOrder(out, "kv610ui debug STATUS_IDLE\nNot filled(1/6) Key_text=9\n"))
      << out;
  EXPECT_EQ(out.find("Key_text_reset"), std::string::npos) << out;
  EXPECT_EQ(ClosePanel(&panel_), 0);
}

// The panel acts on a record only once its 40 bytes are all in, however they were cut.
TEST_F(LinkTest, RecordsInPieces) {
  const Bytes ring = StatusRecord(1);
  const Bytes both = Cat(StatusRecord(1), StatusRecord(2));
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<size_t> cuts;  // where the sends end, the last one being the stream's end
  } cases[] = {
      {"halves", ring, {20, 40}},
      {"one byte, then the rest", ring, {1, 40}},
      {"all but the last byte, then it", ring, {39, 40}},
      {"status field split", ring, {37, 40}},
      {"two records in one send", both, {80}},
      {"a record and a half, then the rest", both, {60, 80}},
      {"half, a record across two sends, half", both, {20, 60, 80}},
  };
  std::vector<size_t> bytewise;
  for (size_t i = 1; i <= 40; ++i) bytewise.push_back(i);
  StartConnected();
  auto run = [&](const char* name, const Bytes& stream, const std::vector<size_t>& cuts) {
    SCOPED_TRACE(name);
    // Start from idle, with no piece of a record left over.
    ASSERT_TRUE(service_.Deliver(StatusRecord(0)));
    size_t from = 0;
    size_t have = 0;  // bytes of the current record the panel holds
    for (size_t cut : cuts) {
      SCOPED_TRACE("sent up to byte " + std::to_string(cut));
      int passes = 0;
      for (size_t left = cut - from; left > 0; ++passes) {
        size_t take = std::min(left, 40 - have);
        left -= take;
        have = (have + take) % 40;
      }
      int acted = CountOf(PanelOut(), "kv610ui debug STATUS_");
      ASSERT_TRUE(service_.Deliver(Slice(stream, from, cut), passes));
      int whole = static_cast<int>(cut / 40) - static_cast<int>(from / 40);
      EXPECT_EQ(CountOf(PanelOut(), "kv610ui debug STATUS_"), acted + whole);
      const char* expected = cut < 40 ? "idle" : cut < 80 ? "ring" : "in call";
      EXPECT_STREQ(BannerAfterTick(), expected);
      from = cut;
    }
  };
  for (const Case& c : cases) run(c.name, c.stream, c.cuts);
  run("byte by byte", ring, bytewise);
  EXPECT_EQ(ClosePanel(&panel_), 0);
}

// A service that closes the connection: one "restart IPC" line and a new connection at once, on
// which a fresh record counts whole (the piece from before is gone); a service gone for good
// leaves a panel that still types and reports the failed sends.
TEST_F(LinkTest, ServiceGoneAndBack) {
  StartConnected("NUMBER=3\n");
  ASSERT_TRUE(service_.Deliver(Slice(StatusRecord(2), 0, 20)));
  service_.Drop();
  EXPECT_TRUE(HasLinesInOrder(PanelOut(),
                              "kel debug IPC recv size:20\nkel debug IPC recv\n"
                              "kel debug IPC recv size:0\n"
                              "Error[0] when recieving Data.restart IPC\n"))
      << PanelOut();
  int64_t start = NowMs();
  ASSERT_TRUE(service_.Accept(3000)) << "no reconnect at once";
  EXPECT_LT(NowMs() - start, 3000);
  EXPECT_EQ(PanelOut().find("when connecting"), std::string::npos) << PanelOut();
  ASSERT_TRUE(service_.Deliver(StatusRecord(1)));
  EXPECT_STREQ(BannerAfterTick(), "ring");
  Screen(Keys("5"));
  Bytes record;
  ASSERT_TRUE(service_.Read(&record));
  EXPECT_EQ(HexDump(record), HexDump(Record(2)));

  service_.Stop();
  ASSERT_TRUE(WaitForOut("kv610ui unix_socket_conn Error[2] when connecting...\n")) << PanelOut();
  EXPECT_TRUE(HasLinesInOrder(PanelOut(),
                              "Error[0] when recieving Data.restart IPC\n"
                              "connect failed:-1 \n"
                              "Error[2] when connect:No such file or directory.\n"))
      << PanelOut();
  Png png = Screen(Keys("123*") + Ticks(1));
  EXPECT_EQ(SlotsOf(png), ".123...");
  EXPECT_TRUE(HasLinesInOrder(PanelOut(), "Dial to 123\nError[107] when Sending Data.\n"))
      << PanelOut();
  EXPECT_EQ(ClosePanel(&panel_), 0);
}

// No service at start: the three failure lines, sends that fail, and the next attempt after the
// pause finds the service. The bind failure and a refused connection are told apart.
TEST_F(LinkTest, NoService) {
  Configure("NUMBER=3\n");
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* lines;
  } cases[] = {
      {"socket file missing", [] {},
       "connect failed:-1 \nError[2] when connect:No such file or directory.\n"
       "kv610ui unix_socket_conn Error[2] when connecting...\n"},
      {"socket file left by a dead service",
       [] {
         int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         struct sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         strcpy(addr.sun_path, kServicePath);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(fd);
       },
       "connect failed:-1 \nError[111] when connect:Connection refused.\n"
       "kv610ui unix_socket_conn Error[111] when connecting...\n"},
      {"client path cannot be bound",
       [] { ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0); },
       "kv610ui unix_socket_conn Error[30] when connecting...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kServicePath);
    c.setup();
    ASSERT_TRUE(StartPanel(&panel_));
    ASSERT_TRUE(WaitForOut("when connecting...\n")) << PanelOut();
    mount(nullptr, "/tmp", nullptr, MS_REMOUNT, nullptr);
    EXPECT_TRUE(HasLinesInOrder(PanelOut(), c.lines)) << PanelOut();
    if (std::string(c.name) == "client path cannot be bound") {
      EXPECT_EQ(PanelOut().find("connect failed"), std::string::npos) << PanelOut();
    }
    EXPECT_EQ(ClosePanel(&panel_), 0);
  }

  // The retry: real time, one pause of 5 s.
  unlink(kServicePath);
  ASSERT_TRUE(StartPanel(&panel_));
  ASSERT_TRUE(WaitForOut("when connecting...\n")) << PanelOut();
  Screen(Keys("123*"));
  EXPECT_TRUE(HasLinesInOrder(PanelOut(), "Dial to 123\nError[107] when Sending Data.\n"))
      << PanelOut();
  ASSERT_TRUE(service_.Listen());
  ASSERT_TRUE(service_.Accept(8000)) << "no retry after the pause\n" << PanelOut();
  // One failed attempt before: the receiver paused instead of trying again and again.
  EXPECT_EQ(CountOf(PanelOut(), "when connecting...\n"), 1) << PanelOut();
  ASSERT_TRUE(service_.Deliver(StatusRecord(1)));
  EXPECT_STREQ(BannerAfterTick(), "ring");
  EXPECT_EQ(ClosePanel(&panel_), 0);
}

// A service that shuts its reading side: the send fails with the broken pipe, reported, and the
// panel lives on (no SIGPIPE), showing that the call did not go out.
TEST_F(LinkTest, SendToAServiceThatStoppedReading) {
  StartConnected("NUMBER=3\n");
  ASSERT_EQ(shutdown(service_.connection(), SHUT_RD), 0);
  Png png = Screen(Keys("123*") + Ticks(1));
  EXPECT_TRUE(HasLinesInOrder(PanelOut(), "Dial to 123\nError[32] when Sending Data.\n"))
      << PanelOut();
  EXPECT_STREQ(BannerName(BannerOf(png)), "no answer");
  EXPECT_EQ(ClosePanel(&panel_), 0);
}

// After "close" the panel ends with 0 within a second in every state of the link.
TEST_F(LinkTest, CloseIsBoundedInEveryLinkState) {
  struct Case {
    const char* name;
    std::function<void()> reach;
  } cases[] = {
      {"connected, waiting for a record",
       [this] {
         ASSERT_TRUE(service_.Listen());
         ASSERT_TRUE(StartPanel(&panel_));
         ASSERT_TRUE(service_.Accept());
       }},
      {"connected, half a record in",
       [this] {
         ASSERT_TRUE(service_.Listen());
         ASSERT_TRUE(StartPanel(&panel_));
         ASSERT_TRUE(service_.Accept());
         ASSERT_TRUE(service_.Deliver(Slice(StatusRecord(1), 0, 20)));
       }},
      {"connected, in the service's backlog",
       [this] {
         ASSERT_TRUE(service_.Listen());
         ASSERT_TRUE(StartPanel(&panel_));
         ASSERT_TRUE(WaitForOut("kel debug IPC recv\n"));
       }},
      {"no service, in the pause",
       [this] {
         ASSERT_TRUE(StartPanel(&panel_));
         ASSERT_TRUE(WaitForOut("when connecting...\n"));
       }},
      {"service gone, in the pause",
       [this] {
         ASSERT_TRUE(service_.Listen());
         ASSERT_TRUE(StartPanel(&panel_));
         ASSERT_TRUE(service_.Accept());
         service_.Stop();
         ASSERT_TRUE(WaitForOut("when connecting...\n"));
       }},
  };
  Configure(kFull);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.reach();
    ASSERT_TRUE(Control("close\n"));
    ASSERT_NO_FATAL_FAILURE(ExpectPromptExit(&panel_));
    service_.Stop();
  }
}

// "close" at once, while the receiver is still connecting: the stop may come between the connect
// and the first receive.
TEST_F(LinkTest, CloseWhileConnecting) {
  Configure(kFull);
  ASSERT_TRUE(service_.Listen());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(StartPanel(&panel_));
    ASSERT_TRUE(Control("close\n"));
    ASSERT_NO_FATAL_FAILURE(ExpectPromptExit(&panel_));
    // Empty the backlog for the next round.
    service_.AcceptAny(100);
  }
}

// "close" while the receiver's connect waits on a full backlog, the connection made only after
// the stop: the receiver must not go on to wait in a receive that nothing ends. The connect that
// waits is the one after a dropped connection: the panel is up by then, so its start-up (slow
// under emulation) does not outlast the connect's time-out.
TEST_F(LinkTest, CloseWhileAConnectWaits) {
  constexpr int kWanted = 3;
  Configure(kFull);
  int conclusive = 0, round = 0;
  for (; round < 20 && conclusive < kWanted; ++round) {
    SCOPED_TRACE(round);
    // Backlog 0: once the panel is in, one connection of our own fills it.
    ASSERT_TRUE(service_.Listen(0));
    ASSERT_TRUE(StartPanel(&panel_));
    ASSERT_TRUE(service_.Accept()) << PanelOut();
    Png png;
    ASSERT_TRUE(Snap(&png));
    int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, kServicePath);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Dropped, the receiver connects again at once and waits for room.
    service_.Drop();
    bool waits = WaitUntil(
        [&] { return !ThreadsWaitingIn(panel_.pid, "unix_wait_for_peer").empty(); }, 1000);
    ASSERT_TRUE(Control("close\n"));
    // The stop has happened once the main thread waits for the receiver to end.
    WaitUntil([&] { return ThreadWaitsIn(panel_.pid, panel_.pid, "futex"); }, 1000);
    // Room: the waiting connect completes.
    ASSERT_TRUE(service_.AcceptAny(1000));
    ASSERT_NO_FATAL_FAILURE(ExpectPromptExit(&panel_));
    // A connect not seen waiting, or that gave up before the room was made, proves nothing.
    if (waits && PanelOut().find("when connect:") == std::string::npos) ++conclusive;
    close(filler);
    service_.Stop();
  }
  EXPECT_GE(conclusive, kWanted) << "rounds whose connect still waited when room was made, of "
                                 << round;
}

// Status reports as fast as the service can send them while keys and ticks come through the
// control FIFO; under ThreadSanitizer no race may be reported (TearDown reads the panel's
// standard error).
TEST_F(LinkTest, FloodOfReportsWhileTyping) {
  StartConnected();
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  int fd = service_.connection();
  std::thread flood([&] {
    const int64_t end = NowMs() + 4000;
    for (int i = 0; i < 1000000 && !stop && NowMs() < end; ++i) {
      Bytes r = StatusRecord(i % 4);
      size_t done = 0;
      while (done < r.size() && NowMs() < end) {
        ssize_t n = send(fd, r.data() + done, r.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          return;
        } else {
          struct pollfd p = {fd, POLLOUT, 0};
          poll(&p, 1, 50);
        }
      }
      if (done == r.size()) ++sent;
    }
  });
  // The keys come in batches spread over the flood, each handled before the next is written.
  const char* keys = "1234567890*#B";
  for (int batch = 0; batch < 10; ++batch) {
    std::string lines;
    for (int i = 0; i < 30; ++i) {
      lines += Keys(std::string(1, keys[(batch * 30 + i) % 13]));
      if (i % 7 == 0) lines += Ticks(1);
    }
    Png png;
    EXPECT_TRUE(Control(lines, 10000));
    EXPECT_TRUE(Snap(&png));
  }
  stop = true;
  flood.join();
  EXPECT_GT(sent.load(), 100);
  // Every report was acted on once, and the link is still in step: a last one counts whole.
  ASSERT_TRUE(WaitForOut("kv610ui debug STATUS_", 20000, sent.load())) << sent.load();
  ASSERT_TRUE(service_.Deliver(StatusRecord(0)));
  EXPECT_STREQ(BannerAfterTick(), "idle");
  EXPECT_EQ(ClosePanel(&panel_), 0) << PanelErr();
}

}  // namespace

int main(int argc, char** argv) {
  EnterPanelSandbox(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
