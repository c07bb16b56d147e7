// rfidd end to end, the user-card table file: what a save writes, that a restart keeps the slot
// numbers, failed saves, and kills in the middle of saves.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "e2e_fixture.h"
#include "request_frames.h"

using namespace sandbox;
using namespace e2e;

namespace {

using Table = DaemonTest;

const std::vector<std::string> kOnlyTable = {"rfid_auth"};

TEST_F(Table, SaveWritesSlotLinesThatSurviveRestart) {
  ASSERT_TRUE(WriteFile(kSidePath, "belongs to someone else\n"));
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Out().rfind(kTableMissingLine, 0), 0u) << Out();

  EXPECT_EQ(SendAndReadReply(fd, SetCardRequest(1, 5, 223, 11268)), kAck);
  EXPECT_EQ(SendAndReadReply(fd, SetCardRequest(1, 2, 7, 42)), kAck);
  EXPECT_EQ(SendAndReadReply(fd, SetCardRequest(1, 10000, 1, 1)),
            kAck);  // no such slot: nothing stored
  EXPECT_TRUE(HasLinesInOrder(Out(), {"rfid get Setting Card Content, return ack",
                                      "rfid AddrH:00 L:05, SiteH:00 L:DF, CardH:2C L:04",
                                      "rfid userID:5 Site:223 Card:11268"}));
  // Changes stay in memory until a poll finds no event pending.
  EXPECT_FALSE(FileExists(kTablePath));
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
  const std::string saved = TableText({{2, "0000700042"}, {5, "0022311268"}});
  EXPECT_EQ(ReadFile(kTablePath), saved);
  EXPECT_EQ(DirEntries(kConfDir), kOnlyTable) << "side file or temporary file left";
  EXPECT_EQ(CountOf(Out(), "rfid WriteRfidAuthFile\n"), 1);

  // Nothing changed since: the next poll does not save.
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
  EXPECT_EQ(CountOf(Out(), "rfid WriteRfidAuthFile\n"), 1);
  // A user number beyond the table still marks it changed.
  EXPECT_EQ(SendAndReadReply(fd, SetCardRequest(1, 10000, 9, 9)), kAck);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
  EXPECT_EQ(CountOf(Out(), "rfid WriteRfidAuthFile\n"), 2);
  EXPECT_EQ(ReadFile(kTablePath), saved);
  close(fd);

  // After a restart user 5 is still user 5: new cards land beside the loaded ones.
  Stop();
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Out().find("can't open"), std::string::npos) << Out();
  EXPECT_EQ(SendAndReadReply(fd, SetCardRequest(1, 7, 65535, 65535)), kAck);
  EXPECT_EQ(SendAndReadReply(fd, SetCardRequest(1, 2, 1, 2)), kAck);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
  EXPECT_EQ(ReadFile(kTablePath),
            TableText({{2, "0000100002"}, {5, "0022311268"}, {7, "6553565535"}}));
  EXPECT_EQ(DirEntries(kConfDir), kOnlyTable);
}

TEST_F(Table, ResetThenSaveLeavesEmptyFile) {
  ASSERT_TRUE(WriteFile(kTablePath, "0000100001\n\n0000200002\n"));
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandClearCards)), kAck);
  EXPECT_TRUE(WaitForOut("rfid get Reset Anti-pass-back, return ack", 5000));
  EXPECT_EQ(ReadFile(kTablePath), "0000100001\n\n0000200002\n");
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
  EXPECT_TRUE(FileExists(kTablePath));
  EXPECT_EQ(ReadFile(kTablePath), "");
  EXPECT_EQ(DirEntries(kConfDir), kOnlyTable);
}

TEST_F(Table, LeftoverTemporaryFileIsRemovedAtStart) {
  ASSERT_TRUE(WriteFile(kTablePath, "0000100001\n"));
  ASSERT_TRUE(WriteFile(kTempPath, "0000900009\n00009"));
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(DirEntries(kConfDir), kOnlyTable);
  EXPECT_EQ(ReadFile(kTablePath), "0000100001\n");
  // The table came from the table file, not from the leftover.
  EXPECT_EQ(SendAndReadReply(fd, SetCardRequest(1, 2, 7, 42)), kAck);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
  EXPECT_EQ(ReadFile(kTablePath), TableText({{0, "0000100001"}, {2, "0000700042"}}));
}

// Something in the way of a save, how to take it away again, and the line naming the step it
// stops.
struct Obstacle {
  const char* name;
  std::function<bool()> put;
  std::function<bool()> remove;
  const char* step_line;
};

const Obstacle kObstacles[] = {
    {"TableFileIsADirectory",
     [] { return unlink(kTablePath) == 0 && mkdir(kTablePath, 0755) == 0; },
     [] { return rmdir(kTablePath) == 0; },
     "rfid WriteRfidAuthFile rename /mnt/nand1-2/tormel/conf/.rfid_auth.new: Is a directory"},
    {"ConfDirectoryIsReadOnly",
     [] {
       return mount(kConfDir, kConfDir, nullptr, MS_BIND, nullptr) == 0 &&
              mount(nullptr, kConfDir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
     },
     [] { return umount(kConfDir) == 0; },
     "rfid WriteRfidAuthFile open /mnt/nand1-2/tormel/conf/.rfid_auth.new: Read-only file system"},
    // The new table needs three pages; the old one holds one of the two left.
    {"ConfDirectoryIsFull",
     [] { return mount(nullptr, kConfDir, nullptr, MS_REMOUNT, "size=8k") == 0; },
     [] { return mount(nullptr, kConfDir, nullptr, MS_REMOUNT, "size=1m") == 0; },
     "rfid WriteRfidAuthFile write /mnt/nand1-2/tormel/conf/.rfid_auth.new: No space left on "
     "device"},
};

class FailedSave : public Table, public testing::WithParamInterface<int> {};

TEST_P(FailedSave, KeepsOldFileAndIsRetriedAtNextPoll) {
  const Obstacle& obstacle = kObstacles[GetParam()];
  // The conf directory on a file system of its own, so that it can be filled up.
  ASSERT_EQ(mount("tmpfs", kConfDir, "tmpfs", 0, "size=1m,mode=0755"), 0);
  const std::string old_text = "0000100001\n";
  ASSERT_TRUE(WriteFile(kTablePath, old_text));
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SendAndReadReply(fd, SetCardRequest(1, 3, 7, 42)), kAck);
  EXPECT_EQ(SendAndReadReply(fd, SetCardRequest(1, 9999, 1, 2)), kAck);
  const std::string new_text =
      TableText({{0, "0000100001"}, {3, "0000700042"}, {9999, "0000100002"}});

  ASSERT_TRUE(obstacle.put()) << strerror(errno);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
  EXPECT_TRUE(
      HasLinesInOrder(Out(), {"rfid WriteRfidAuthFile", kSaveFailedLine, obstacle.step_line}));
  struct stat st;
  ASSERT_EQ(stat(kTablePath, &st), 0);
  if (S_ISREG(st.st_mode)) {
    EXPECT_EQ(ReadFile(kTablePath), old_text);
  }
  EXPECT_EQ(DirEntries(kConfDir), kOnlyTable) << "temporary file left";

  // No further change is needed for the next poll to save again.
  ASSERT_TRUE(obstacle.remove()) << strerror(errno);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
  EXPECT_EQ(ReadFile(kTablePath), new_text);
  EXPECT_EQ(DirEntries(kConfDir), kOnlyTable);
  EXPECT_EQ(CountOf(Out(), "rfid WriteRfidAuthFile\n"), 2);
  EXPECT_EQ(CountOf(Out(), std::string(kSaveFailedLine) + "\n"), 1);
  // Saved now: the flag is clear.
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
  EXPECT_EQ(CountOf(Out(), "rfid WriteRfidAuthFile\n"), 2);
}

INSTANTIATE_TEST_SUITE_P(Obstacles, FailedSave, testing::Range(0, 3),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(kObstacles[info.param].name);
                         });

// A table that cannot be written still loads: a daemon started while its file system is read-only
// has every card, and its first save once the file system is writable again keeps them all.
TEST_F(Table, StartOnReadOnlyFileSystemKeepsEveryCard) {
  ASSERT_EQ(mount("tmpfs", kConfDir, "tmpfs", 0, "size=1m,mode=0755"), 0);
  std::map<int, std::string> slots;
  for (int slot = 0; slot < 10000; ++slot) {
    char code[16];
    snprintf(code, sizeof code, "%05d%05d", slot % 100, slot);
    slots[slot] = code;
  }
  ASSERT_TRUE(WriteFile(kTablePath, TableText(slots)));
  ASSERT_EQ(mount(kConfDir, kConfDir, nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, kConfDir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Out().find("ReadRfidAuthFile"), std::string::npos) << Out();
  EXPECT_EQ(SendAndReadReply(fd, SetCardRequest(1, 5, 7, 42)), kAck);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
  EXPECT_TRUE(HasLinesInOrder(
      Out(), {kSaveFailedLine,
              "rfid WriteRfidAuthFile open /mnt/nand1-2/tormel/conf/.rfid_auth.new: Read-only file "
              "system"}));

  ASSERT_EQ(umount(kConfDir), 0);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
  slots[5] = "0000700042";
  EXPECT_EQ(ReadFile(kTablePath), TableText(slots));
  EXPECT_EQ(DirEntries(kConfDir), kOnlyTable);
}

// A table file that exists but cannot be read may hold cards the daemon never loaded: whatever
// happens to it later, this run never replaces it.
TEST_F(Table, UnreadableTableIsNeverReplaced) {
  ASSERT_EQ(mkdir(kTablePath, 0755), 0);
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(HasLinesInOrder(Out(), {"rfid ReadRfidAuthFile read "
                                      "/mnt/nand1-2/tormel/conf/rfid_auth: Is a directory; the "
                                      "table is not saved until rfidd restarts"}));

  // Someone puts the real table back while the daemon runs.
  ASSERT_EQ(rmdir(kTablePath), 0);
  std::map<int, std::string> slots;
  for (int slot = 0; slot < 2000; ++slot) slots[slot] = "0022311268";
  const std::string cards = TableText(slots);
  ASSERT_TRUE(WriteFile(kTablePath, cards));
  EXPECT_EQ(SendAndReadReply(fd, SetCardRequest(1, 0, 1, 1)), kAck);
  for (int poll = 1; poll <= 2; ++poll) {
    EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
    EXPECT_EQ(CountOf(Out(), std::string(kSaveFailedLine) + "\n"), poll);
  }
  EXPECT_TRUE(HasLinesInOrder(Out(), {"rfid WriteRfidAuthFile", kSaveFailedLine,
                                      "rfid WriteRfidAuthFile saves are off: "
                                      "/mnt/nand1-2/tormel/conf/rfid_auth could not be read at "
                                      "start (Is a directory)"}));
  EXPECT_EQ(ReadFile(kTablePath), cards);
  EXPECT_EQ(DirEntries(kConfDir), kOnlyTable);

  // A restart reads it, and saves again.
  Stop();
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  fd = Connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SendAndReadReply(fd, SetCardRequest(1, 0, 1, 1)), kAck);
  EXPECT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
  slots[0] = "0000100001";
  EXPECT_EQ(ReadFile(kTablePath), TableText(slots));
}

// Daemons killed at random moments while they save one of two table contents in turn: the file
// must always be one of them whole, never cut short or mixed, and a start must clear the debris.
// A full table makes each save long enough for kills to land inside it.
TEST_F(Table, KillDuringSavesNeverLeavesCutOrMixedFile) {
  std::map<int, std::string> slots;
  for (int slot = 0; slot < 10000; ++slot) slots[slot] = "5555555555";
  const std::string initial = TableText(slots);
  // Each content differs from the other at both ends of the file.
  const uint16_t cards[2] = {1111, 2222};
  std::string contents[2];
  for (int i = 0; i < 2; ++i) {
    char code[16];
    snprintf(code, sizeof code, "%05d%05d", 1, cards[i]);
    slots[0] = slots[9999] = code;
    contents[i] = TableText(slots);
  }
  ASSERT_TRUE(WriteFile(kTablePath, initial));

  std::mt19937 random(20260612);
  int next = 0, iterations = 0, kills_mid_save = 0;

  // How long a poll that saves the full table takes here, so that the kills are spread over it
  // (a fast tmpfs save lasts tens of microseconds, an emulated one far longer).
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int probe = sandbox::Connect(10000);
  ASSERT_GE(probe, 0);
  long save_us = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(SendAndReadReply(probe, SetCardRequest(1, 0, 1, cards[next])), kAck);
    ASSERT_EQ(SendAndReadReply(probe, SetCardRequest(1, 9999, 1, cards[next])), kAck);
    next = 1 - next;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(SendAndReadReply(probe, RequestFrame(1, kCommandReportEvent)), kAck);
    auto took = std::chrono::steady_clock::now() - start;
    save_us = std::max<long>(save_us,
                             std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  }
  StopDaemon(&daemon_);
  close(probe);
  const long kill_window_us = save_us + save_us / 4 + 1;

  // 200 rounds or 10 s; then on, up to 1000 rounds or 60 s, until a few kills landed inside a
  // save (a loaded machine may spread them less well).
  constexpr int kWantedMidSave = 5;
  const int64_t began = NowMs();
  auto more = [&] {
    if (iterations < 200 && NowMs() < began + 10000) return true;
    return kills_mid_save < kWantedMidSave && iterations < 1000 && NowMs() < began + 60000;
  };
  for (; more(); ++iterations) {
    SCOPED_TRACE(testing::Message() << "iteration " << iterations);
    ASSERT_TRUE(StartDaemon(&daemon_, {}));
    int fd = sandbox::Connect(10000);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DirEntries(kConfDir), kOnlyTable) << "temporary file left after start";

    int saves = 1 + static_cast<int>(random() % 3);
    for (int s = 0; s < saves; ++s) {
      uint16_t card = cards[next];
      next = 1 - next;
      ASSERT_EQ(SendAndReadReply(fd, SetCardRequest(1, 0, 1, card)), kAck);
      ASSERT_EQ(SendAndReadReply(fd, SetCardRequest(1, 9999, 1, card)), kAck);
      if (s + 1 < saves) {
        ASSERT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent)), kAck);
        continue;
      }
      // The last save is cut off somewhere between before it starts and after it ended.
      ASSERT_TRUE(WriteAll(fd, RequestFrame(1, kCommandReportEvent)));
      std::this_thread::sleep_for(std::chrono::microseconds(random() % kill_window_us));
    }
    StopDaemon(&daemon_);
    close(fd);
    if (FileExists(kTempPath)) ++kills_mid_save;
    std::string text = ReadFile(kTablePath);
    ASSERT_TRUE(text == initial || text == contents[0] || text == contents[1])
        << "table file of " << text.size() << " bytes is no complete content";
    ExpectNoSanitizerReport();
  }
  RecordProperty("iterations", iterations);
  RecordProperty("kills_mid_save", kills_mid_save);
  EXPECT_GE(kills_mid_save, kWantedMidSave) << "of " << iterations << " kills";
  // The figure for the benchmark page (ctest -V shows it).
  printf(
      "kill -9 during saves: %d daemons killed within %ld us of a full-table save's poll, %d of "
      "them inside the save, every table whole\n",
      iterations, kill_window_us, kills_mid_save);
  // The last start after a kill clears what that kill left.
  ASSERT_TRUE(StartDaemon(&daemon_, {}));
  int fd = sandbox::Connect(10000);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(DirEntries(kConfDir), kOnlyTable);
  close(fd);
}

}  // namespace
