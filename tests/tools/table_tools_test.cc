// rfidctl's offline table tools: a file imported is byte for byte what rfidd itself saves, export
// gives the cards back, check names what the daemon would skip or cut, backups never replace.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "card_table.h"
#include "rfid_state.h"
#include "tools_test.h"

using namespace sandbox;
using namespace e2e;
using namespace tools;

namespace {

using TableTools = ToolsTest;

constexpr char kWork[] = "/mnt/work";

// The bytes the daemon's own formatter gives for these slots.
std::string Formatted(const std::map<int, std::string>& slots) {
  memset(UserCardTable, 0, sizeof UserCardTable);
  for (const auto& [slot, code] : slots)
    snprintf(UserCardTable[slot], kSlotSize, "%s", code.c_str());
  static char buffer[kTableFileMaxBytes];
  return std::string(buffer, FormatTable(buffer));
}

mode_t ModeOf(const std::string& path) {
  struct stat st = {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(TableTools, ImportWritesWhatRfiddSavesAndExportGivesTheCardsBack) {
  mkdir(kWork, 0755);
  const std::string csv = std::string(kWork) + "/cards.csv";
  // A spreadsheet's CSV: comment, header, CR LF, blanks, rows out of order, a blank row.
  ASSERT_TRUE(WriteFile(csv,
                        "# building 7\r\nuser, site, card\r\n5, 223, 11268\r\n0,7,42\n\n"
                        "9999,65535,65535\n12,1,1\n"));
  const std::map<int, std::string> slots = {
      {0, "0000700042"}, {5, "0022311268"}, {12, "0000100001"}, {9999, "6553565535"}};
  ToolResult r = tools::Rfidctl({"import", csv, kTablePath});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kTablePath) + ": 4 cards, highest slot 9999\n");
  EXPECT_EQ(r.err, "");
  const std::string imported = ReadFile(kTablePath);
  EXPECT_EQ(imported, Formatted(slots));
  EXPECT_EQ(imported, TableText(slots));
  EXPECT_EQ(DirEntries(kConfDir), std::vector<std::string>{"rfid_auth"}) << "temporary file left";

  // The daemon loads it, and its own save of the same table gives the same bytes.
  StartWithoutReader();
  r = tools::Rfidctl({"set-card", "12", "1", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(CountOf(Out(), "rfid WriteRfidAuthFile\n"), 1);
  EXPECT_EQ(ReadFile(kTablePath), imported);

  const std::string exported = "user,site,card\n0,7,42\n5,223,11268\n12,1,1\n9999,65535,65535\n";
  r = tools::Rfidctl({"export", kTablePath});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, exported);

  // Onto another device: the export read from standard input gives the same file, and an
  // existing file keeps its permissions.
  const std::string other = std::string(kWork) + "/rfid_auth";
  ASSERT_TRUE(WriteFile(other, "old\n", 0640));
  r = tools::Rfidctl({"import", "-", other}, exported);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(other), imported);
  EXPECT_EQ(ModeOf(other), 0640u);

  // No rows: an empty table, as the daemon saves after clearing.
  r = tools::Rfidctl({"import", "-", other}, "user,site,card\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(FileExists(other));
  EXPECT_EQ(ReadFile(other), "");
}

TEST_F(TableTools, ImportWithBadRowsWritesNothing) {
  mkdir(kWork, 0755);
  const std::string table = std::string(kWork) + "/rfid_auth";
  struct Case {
    const char* csv;
    const char* err;
  };
  const Case cases[] = {
      {"5,223\n", "1: expected three fields user,site,card"},
      {"5,223,1,1\n", "1: expected three fields user,site,card"},
      {"10000,1,1\n", "1: user \"10000\" is not a number from 0 to 9999"},
      {"1,65536,1\n", "1: site \"65536\" is not a number from 0 to 65535"},
      {"1,1,-1\n", "1: card \"-1\" is not a number from 0 to 65535"},
      {"1,0x10,1\n", "1: site \"0x10\" is not a number from 0 to 65535"},
      {"site,card,user\n1,2,3\n", "1: expected the header user,site,card"},
      {"1,2,3\n\n1,4,5\n", "3: user 1 is already on line 1"},
      {"1,2,3\nx,4,5\n", "2: user \"x\" is not a number from 0 to 9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    ASSERT_TRUE(WriteFile(table, "0022311268\n"));
    ToolResult r = tools::Rfidctl({"import", "-", table}, c.csv);
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("rfidctl: standard input:") + c.err + "\nrfidctl: " + table +
                         " was not written\n");
    EXPECT_EQ(ReadFile(table), "0022311268\n");
    EXPECT_EQ(DirEntries(kWork), std::vector<std::string>{"rfid_auth"});
  }

  // A card for two users is written, with a warning: a device's own table may hold that.
  ToolResult r = tools::Rfidctl({"import", "-", table}, "1,2,3\n4,2,3\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "rfidctl: standard input:2: warning: card code 0000200003 is also on line 1\n");
  EXPECT_EQ(ReadFile(table), "\n0000200003\n\n\n0000200003\n");

  r = tools::Rfidctl({"import", "/mnt/none.csv", table});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, "rfidctl: cannot read /mnt/none.csv: No such file or directory\n");
  r = tools::Rfidctl({"import", "-", "/mnt/no/such/dir/rfid_auth"}, "1,2,3\n");
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err,
            "rfidctl: cannot create a file in /mnt/no/such/dir: No such file or directory\n");
}

// Line by line what the daemon's loader does with it, and what that means for the slots.
const char kMessyTable[] =
    "0022311268\n"    // slot 0
    "\n"              // slot 1: empty
    "002231126800\n"  // slot 2: 13 bytes, skipped
    "0000700042\r\n"  // slot 3: CR cut off with the eleventh character
    "00001000011\n"   // slot 4: cut to ten
    "12ab\n"          // slot 5: never matches a card
    "0022311268\n"    // slot 6: the card of slot 0 again
    "9999900001\n"    // slot 7: no card has such a site
    "0000200002";     // slot 8: no newline

TEST_F(TableTools, CheckNamesWhatRfiddWouldSkipOrCut) {
  mkdir(kWork, 0755);
  const std::string table = std::string(kWork) + "/rfid_auth";
  ASSERT_TRUE(WriteFile(table, kMessyTable));
  ToolResult r = tools::Rfidctl({"check", table});
  EXPECT_EQ(r.status, 6);
  const std::string at = table + ":";
  EXPECT_EQ(r.out, at +
                       "3: slot 2: 13 bytes with the newline; rfidd skips lines over 12 bytes and "
                       "leaves the slot empty\n" +
                       at +
                       "4: slot 3: ends with CR LF; rfidd drops the CR only because it keeps the "
                       "first ten characters\n" +
                       at + "5: slot 4: 11 characters; rfidd keeps only the first ten\n" + at +
                       "6: slot 5: \"12ab\" is not a ten-digit card code; no card matches it\n" +
                       at + "7: slot 6: card code 0022311268 is also in slot 0\n" + at +
                       "8: slot 7: no card has the code 9999900001: site and card are each at most "
                       "65535\n" +
                       at + "9: slot 8: the last line has no newline\n" + table +
                       ": 5 cards, highest slot 8, 7 problems\n");
  EXPECT_EQ(r.err, "");

  // What the daemon holds of it: export leaves out what is no card and says so.
  r = tools::Rfidctl({"export", table});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.out, "user,site,card\n0,223,11268\n3,7,42\n4,1,1\n6,223,11268\n8,2,2\n");
  EXPECT_EQ(r.err, "rfidctl: " + table +
                       ": slot 5: \"12ab\" is not a ten-digit card code; no card matches it; "
                       "left out\nrfidctl: " +
                       table +
                       ": slot 7: no card has the code 9999900001: site and card are each at "
                       "most 65535; left out\n");

  // A file as the daemon saves it has no problems; blank lines are empty slots.
  ASSERT_TRUE(WriteFile(table, "0022311268\n\n0000700042\n"));
  r = tools::Rfidctl({"check", table});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, table + ": 2 cards, highest slot 2, no problems\n");
  ASSERT_TRUE(WriteFile(table, ""));
  r = tools::Rfidctl({"check", table});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, table + ": 0 cards, no problems\n");

  // Lines the daemon never reads.
  std::string long_file;
  for (int i = 0; i < 10001; ++i) {
    char line[16];
    snprintf(line, sizeof line, "00000%05d\n", i);
    long_file += line;
  }
  ASSERT_TRUE(WriteFile(table, long_file));
  r = tools::Rfidctl({"check", table});
  EXPECT_EQ(r.status, 6);
  EXPECT_NE(r.out.find(at + "10001: 1 entries after line 10000; rfidd reads no more than 10000 "
                            "lines\n"),
            std::string::npos);

  for (const char* command : {"check", "export"}) {
    r = tools::Rfidctl({command, "/mnt/none"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "rfidctl: cannot read /mnt/none: No such file or directory\n");
  }
}

TEST_F(TableTools, BackupMakesTimeStampedCopiesThatNeverReplace) {
  mkdir(kWork, 0755);
  const std::string dir = std::string(kWork) + "/backups";
  mkdir(dir.c_str(), 0700);
  ASSERT_TRUE(WriteFile(kTablePath, "0022311268\n\n0000700042\n", 0600));
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    ToolResult r = tools::Rfidctl({"backup", kTablePath, dir});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(FullMatch(r.out, dir + R"(/rfid_auth\.\d{8}T\d{6}Z(\.\d+)?\n)")) << r.out;
    made.push_back(r.out.substr(0, r.out.size() - 1));
    EXPECT_EQ(ReadFile(made.back()), "0022311268\n\n0000700042\n");
    EXPECT_EQ(ModeOf(made.back()), 0600u);
  }
  EXPECT_NE(made[0], made[1]);
  EXPECT_NE(made[1], made[2]);
  EXPECT_EQ(DirEntries(dir).size(), 3u) << "temporary file left";

  ToolResult r = tools::Rfidctl({"backup", "/mnt/none", dir});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, "rfidctl: cannot read /mnt/none: No such file or directory\n");
  r = tools::Rfidctl({"backup", kTablePath, "/mnt/no-dir"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.err, "rfidctl: cannot create a file in /mnt/no-dir: No such file or directory\n");
}

}  // namespace
