// Power cuts on the board: rfidd saves a full card table to ext4 on the SD card again and again,
// and QEMU is killed with SIGKILL at spread moments of a save. After every cut the file system,
// its journal replayed as the next mount would, must check clean; the table file must be whole,
// the last saved content or the one being saved, never cut short or mixed; and the next boot's
// rfidd must load it (its next save keeps every slot).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "board_fixture.h"
#include "request_frames.h"

using namespace board_test;
using sandbox::SendAndReadReply;

namespace {

constexpr char kBoardDir[] = "/mnt/board";
constexpr int kCuts = 20;
constexpr int kSlots = 10000;
const Bytes kAck = {0x7E, 0x04, 0x00, 0x04, 0xFB, 0xFF};

// The table after save number k: every slot its own code, slots 0 and 9999 carrying k.
std::string TableOf(int k) {
  std::string text;
  text.reserve(kSlots * 11);
  char line[16];
  for (int slot = 0; slot < kSlots; ++slot) {
    bool moving = slot == 0 || slot == kSlots - 1;
    snprintf(line, sizeof line, "%05d%05d\n", moving ? 1 : 2 + slot % 60000, moving ? k : slot);
    text += line;
  }
  return text;
}

// Puts a file into the image's directory, as a factory would.
bool WriteIntoImage(const std::string& image, const std::string& dir, const std::string& name,
                    const std::string& content) {
  const std::string local = image + ".in";
  const std::string commands = image + ".cmd";
  if (!sandbox::WriteFile(local, content) ||
      !sandbox::WriteFile(commands, "cd " + dir + "\nwrite " + local + " " + name + "\n"))
    return false;
  int status = system(("debugfs -w -f '" + commands + "' '" + image + "' >/dev/null 2>&1").c_str());
  unlink(local.c_str());
  unlink(commands.c_str());
  return status == 0;
}

// Replays the journal of a copy of the image, as a mount would; the copy's path.
std::string Replayed(const std::string& image) {
  const std::string copy = image + ".replayed";
  std::string cmd = "cp --sparse=always '" + image + "' '" + copy +
                    "' && e2fsck -E journal_only -y '" + copy + "' >/dev/null 2>&1";
  return system(cmd.c_str()) >= 0 ? copy : "";
}

TEST(BoardPower, CutsDuringSavesLeaveAWholeTableThatLoads) {
  Board board;
  const std::string sd = std::string(kBoardDir) + "/sd.img";
  mkdir(kBoardDir, 0755);
  ASSERT_TRUE(CopySdImage(sd));
  ASSERT_TRUE(WriteIntoImage(sd, "/tormel/conf", "rfid_auth", TableOf(0)));

  std::mt19937 random(20261213);
  int acked = 0;     // the last save the daemon confirmed
  int next = 1;      // the next save's number
  long save_ms = 0;  // the longest save poll seen
  int inside = 0, in_flight = 0, fsck_unclean = 0;
  BootOptions options;
  options.sd_image = sd;

  for (int cut = 0; cut < kCuts; ++cut) {
    SCOPED_TRACE(testing::Message() << "cut " << cut);
    ASSERT_TRUE(board.Boot(kBoardDir, options));
    ASSERT_TRUE(board.WaitReady()) << board.Diagnosis();
    EXPECT_EQ(board.Log("rfidd").find("ReadRfidAuthFile"), std::string::npos) << board.Log("rfidd");
    int fd = Connect();
    ASSERT_GE(fd, 0);

    // Saves that finish: each must leave the whole expected table.
    int saves = 1 + static_cast<int>(random() % 3);
    for (int s = 0; s < saves; ++s) {
      int k = next++;
      ASSERT_EQ(SendAndReadReply(fd, SetCardRequest(1, 0, 1, static_cast<uint16_t>(k))), kAck);
      ASSERT_EQ(SendAndReadReply(fd, SetCardRequest(1, kSlots - 1, 1, static_cast<uint16_t>(k))),
                kAck);
      auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(SendAndReadReply(fd, RequestFrame(1, kCommandReportEvent), 30000), kAck);
      long took = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
      save_ms = std::max(save_ms, took);
      acked = k;
    }
    // The last one is cut somewhere between its request and a while after its reply.
    int k = next++;
    ASSERT_EQ(SendAndReadReply(fd, SetCardRequest(1, 0, 1, static_cast<uint16_t>(k))), kAck);
    ASSERT_EQ(SendAndReadReply(fd, SetCardRequest(1, kSlots - 1, 1, static_cast<uint16_t>(k))),
              kAck);
    ASSERT_TRUE(sandbox::WriteAll(fd, RequestFrame(1, kCommandReportEvent)));
    SleepMs(static_cast<int>(random() % static_cast<unsigned long>(save_ms * 5 / 4 + 1)));
    Bytes reply = sandbox::ReadAvailable(fd, 0);
    board.Kill();
    close(fd);
    if (reply == kAck) {
      acked = k;
    } else {
      ++in_flight;
    }

    std::string report;
    int status = CheckImage(sd, &report);
    if (status != 0) ++fsck_unclean;
    EXPECT_EQ(status, 0) << report;
    const std::string replayed = Replayed(sd);
    ASSERT_FALSE(replayed.empty());

    std::string table;
    ASSERT_TRUE(ReadFromImage(replayed, std::string(kTablePath), &table));
    std::string leftover;
    if (ReadFromImage(replayed, "/tormel/conf/.rfid_auth.new", &leftover)) ++inside;
    unlink(replayed.c_str());
    bool whole = table == TableOf(acked) || (acked != k && table == TableOf(k));
    ASSERT_TRUE(whole) << "table of " << table.size() << " bytes is neither save " << acked
                       << " nor save " << k;
    if (table == TableOf(k)) acked = k;
  }
  // The last cut's table is loaded too.
  ASSERT_TRUE(board.Boot(kBoardDir, options));
  ASSERT_TRUE(board.WaitReady());
  EXPECT_EQ(board.Log("rfidd").find("ReadRfidAuthFile"), std::string::npos);
  board.Kill();

  EXPECT_GT(in_flight, 0) << "no cut came while a save was in flight";
  EXPECT_EQ(fsck_unclean, 0);
  printf(
      "power cuts on the board: %d cuts, %d of them while a save's poll was in flight, %d left "
      "the save's temporary file (cut inside the save); every table whole and loaded; e2fsck "
      "after the journal's replay: %d clean, %d not; longest save poll %ld ms\n",
      kCuts, in_flight, inside, kCuts - fsck_unclean, fsck_unclean, save_ms);
  RecordProperty("cuts_in_flight", in_flight);
  RecordProperty("cuts_inside_save", inside);
}

}  // namespace
