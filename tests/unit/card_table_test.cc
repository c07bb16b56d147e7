// The user-card table file: what a load makes of a file, what a save writes, and that a save
// replaces the file whole or not at all.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <ostream>

#include <gtest/gtest.h>

#include "card_table.h"
#include "rfid_state.h"
#include "test_support.h"

namespace {

using Slots = std::map<int, std::string>;

// The non-empty slots; every slot must end with its zero byte.
Slots TableSlots() {
  Slots slots;
  for (int i = 0; i < kTableSlots; ++i) {
    EXPECT_EQ(UserCardTable[i][kSlotSize - 1], 0) << "slot " << i;
    if (UserCardTable[i][0] != 0) slots[i] = std::string(UserCardTable[i]);
  }
  return slots;
}

void FillTable(const Slots& slots) {
  memset(UserCardTable, 0, sizeof UserCardTable);
  for (const auto& [slot, text] : slots)
    snprintf(UserCardTable[slot], kSlotSize, "%s", text.c_str());
}

class TableFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ResetSharedStateForTest();
  }
  void TearDown() override { ResetSharedStateForTest(); }

  // Loads path_ (after writing content into it, unless content is null); returns the log.
  std::string Load(const std::string* content) {
    if (content != nullptr) {
      EXPECT_TRUE(WriteWholeFile(path_, *content));
    }
    testing::internal::CaptureStdout();
    LoadTableFile(path_.c_str(), temp_.c_str());
    return testing::internal::GetCapturedStdout();
  }

  int Save(std::string* log, const std::string& temp) {
    testing::internal::CaptureStdout();
    int rc = SaveTableFile(path_.c_str(), side_.c_str(), temp.c_str());
    *log = testing::internal::GetCapturedStdout();
    return rc;
  }
  int Save(std::string* log) { return Save(log, temp_); }

  std::string FileContent() {
    std::string content;
    EXPECT_TRUE(ReadWholeFile(path_, &content)) << path_;
    return content;
  }

  ScratchDir dir_;
  std::string path_ = dir_.Path("rfid_auth");
  std::string side_ = dir_.Path("_rfid_auth");
  std::string temp_ = dir_.Path(".rfid_auth.new");
};

// ---------------------------------------------------------------------------------------------
// Loading.

struct LoadCase {
  const char* name;
  std::string content;
  Slots slots;
};
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

class LoadTest : public TableFileTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadTest, LineNumberIsTheSlot) {
  // Whatever the table held before is replaced.
  snprintf(UserCardTable[9000], kSlotSize, "stale");
  EXPECT_EQ(Load(&GetParam().content), "");
  EXPECT_EQ(TableSlots(), GetParam().slots);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadTest,
    ::testing::Values(
        LoadCase{"BlankLineLeavesItsSlotEmpty",
                 "0022311268\n\n0000100002\n",
                 {{0, "0022311268"}, {2, "0000100002"}}},
        LoadCase{"ElevenCharactersKeepTheFirstTen", "12345678901\n", {{0, "1234567890"}}},
        LoadCase{"CarriageReturnLineFeed",
                 "0022311268\r\n0000100002\r\n",
                 {{0, "0022311268"}, {1, "0000100002"}}},
        LoadCase{"TwelveCharactersSkipped", "123456789012\n0000100002\n", {{1, "0000100002"}}},
        LoadCase{"LongLineSkipped", std::string(300, 'A') + "\nB\n", {{1, "B"}}},
        LoadCase{"LastLineWithoutNewline",
                 "0022311268\n0000100002",
                 {{0, "0022311268"}, {1, "0000100002"}}},
        LoadCase{"LastLineElevenWithoutNewline", "\n12345678901", {{1, "1234567890"}}},
        LoadCase{"LastLineTwelveWithoutNewline", "a\n123456789012", {{0, "a"}}},
        LoadCase{"ShortEntries", "7\nab\n", {{0, "7"}, {1, "ab"}}},
        LoadCase{"OnlyNewlines", "\n\n\n", {}}, LoadCase{"EmptyFile", "", {}}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST_F(TableFileTest, ReadsAtMostTenThousandLines) {
  std::string content;
  for (int i = 0; i <= kTableSlots; ++i) content += "L" + std::to_string(i) + "\n";
  Load(&content);
  Slots slots = TableSlots();
  ASSERT_EQ(slots.size(), static_cast<size_t>(kTableSlots));
  EXPECT_EQ(slots[0], "L0");
  EXPECT_EQ(slots[kTableSlots - 1], "L9999");
}

TEST_F(TableFileTest, MissingFileGivesAnEmptyTableAndSaysWhich) {
  snprintf(UserCardTable[7], kSlotSize, "0022311268");
  EXPECT_EQ(Load(nullptr), "rfid ReadRfidAuthFile can't open file " + path_ + "\n");
  EXPECT_TRUE(TableSlots().empty());
}

// The daemon's own load and save use the device's table file.
TEST_F(TableFileTest, DeviceTableMissingThenSaved) {
  ScratchDevice device;
  ASSERT_TRUE(device.ok());
  snprintf(UserCardTable[7], kSlotSize, "0022311268");
  testing::internal::CaptureStdout();
  ReadRfidAuthFile();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "rfid ReadRfidAuthFile can't open file " + device.Path("conf/rfid_auth") + "\n");
  EXPECT_TRUE(TableSlots().empty());

  snprintf(UserCardTable[2], kSlotSize, "0000700042");
  testing::internal::CaptureStdout();
  EXPECT_EQ(WriteRfidAuthFile(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rfid WriteRfidAuthFile\n");
  std::string content;
  ASSERT_TRUE(ReadWholeFile(device.Path("conf/rfid_auth"), &content));
  EXPECT_EQ(content, "\n\n0000700042\n");
}

// A table file that exists but cannot be read may hold cards that were not loaded: no save of
// this run may replace it, also once it could be read again.
struct UnreadableCase {
  const char* name;
  // Makes the table file at path unreadable and loads it with load().
  std::function<bool(const std::string& path, const std::function<void()>& load)> load_unreadable;
  const char* step;    // of the load that failed: open or read
  const char* reason;  // the system's error text
};
void PrintTo(const UnreadableCase& c, std::ostream* os) {
  *os << c.name;
}

class UnreadableTest : public TableFileTest,
                       public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableTest, TurnsSavesOffUntilTheNextLoad) {
  testing::internal::CaptureStdout();
  bool made =
      GetParam().load_unreadable(path_, [&] { LoadTableFile(path_.c_str(), temp_.c_str()); });
  std::string start_log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made);
  const UnreadableCase& c = GetParam();
  // A file that cannot be opened also gets the usual line first.
  EXPECT_EQ(start_log,
            (c.step == std::string("open") ? "rfid ReadRfidAuthFile can't open file " + path_ + "\n"
                                           : std::string()) +
                "rfid ReadRfidAuthFile " + c.step + " " + path_ + ": " + c.reason +
                "; the table is not saved until rfidd restarts\n");
  EXPECT_TRUE(TableSlots().empty());

  // The file is there and readable now, holding cards: a save leaves it alone, every time.
  const std::string cards = "0022311268\n0000100002\n";
  ASSERT_TRUE(WriteWholeFile(path_, cards));
  FillTable({{0, "0000700042"}});
  for (int save = 0; save < 2; ++save) {
    std::string log;
    EXPECT_EQ(Save(&log), -1);
    EXPECT_EQ(log, "rfid WriteRfidAuthFile\nrfid WriteRfidAuthFile can't open file " + path_ +
                       "\nrfid WriteRfidAuthFile saves are off: " + path_ +
                       " could not be read at start (" + c.reason + ")\n");
  }
  EXPECT_EQ(FileContent(), cards);
  EXPECT_EQ(dir_.Entries(), std::set<std::string>{"rfid_auth"});

  // The next start reads it and saves again.
  EXPECT_EQ(Load(nullptr), "");
  std::string log;
  EXPECT_EQ(Save(&log), 0);
  EXPECT_EQ(FileContent(), cards);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, UnreadableTest,
    ::testing::Values(
        // Opens for reading, fails at the first read.
        UnreadableCase{"TableFileIsADirectory",
                       [](const std::string& path, const std::function<void()>& load) {
                         if (mkdir(path.c_str(), 0755) != 0) return false;
                         load();
                         return rmdir(path.c_str()) == 0;
                       },
                       "read", "Is a directory"},
        // No descriptor left for the open (EMFILE; ENOMEM and EACCES take the same path).
        UnreadableCase{"OutOfDescriptors",
                       [](const std::string& path, const std::function<void()>& load) {
                         if (!WriteWholeFile(path, "0022311268\n")) return false;
                         struct rlimit old;
                         getrlimit(RLIMIT_NOFILE, &old);
                         int lowest_free = dup(0);
                         close(lowest_free);
                         struct rlimit low = {static_cast<rlim_t>(lowest_free), old.rlim_max};
                         if (setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
                         load();
                         return setrlimit(RLIMIT_NOFILE, &old) == 0;
                       },
                       "open", "Too many open files"}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) { return info.param.name; });

// A save cut short by a crash leaves its temporary file; the next start clears it away.
TEST_F(TableFileTest, LoadRemovesALeftoverTemporaryFile) {
  for (bool table_exists : {true, false}) {
    SCOPED_TRACE(table_exists);
    if (table_exists) {
      ASSERT_TRUE(WriteWholeFile(path_, "0022311268\n"));
    } else {
      unlink(path_.c_str());
    }
    ASSERT_TRUE(WriteWholeFile(temp_, "00223"));
    Load(nullptr);
    EXPECT_EQ(access(temp_.c_str(), F_OK), -1);
    EXPECT_EQ(TableSlots().size(), table_exists ? 1u : 0u);
  }
}

// ---------------------------------------------------------------------------------------------
// Saving.

struct SaveCase {
  const char* name;
  Slots slots;
  std::string content;
};
void PrintTo(const SaveCase& c, std::ostream* os) {
  *os << c.name;
}

class SaveTest : public TableFileTest, public ::testing::WithParamInterface<SaveCase> {};

// Slots 0 up to the highest non-empty one, an empty slot as an empty line, so every entry
// keeps its user number across a restart.
TEST_P(SaveTest, WritesSlotsUpToTheHighestNonEmptyOne) {
  ASSERT_TRUE(WriteWholeFile(path_, "OLD CONTENT\n"));
  ASSERT_TRUE(WriteWholeFile(side_, "side"));
  FillTable(GetParam().slots);

  std::string log;
  EXPECT_EQ(Save(&log), 0);
  EXPECT_EQ(log, "rfid WriteRfidAuthFile\n");
  EXPECT_EQ(FileContent(), GetParam().content);
  // The side file is gone and no temporary file is left.
  EXPECT_EQ(dir_.Entries(), std::set<std::string>{"rfid_auth"});

  std::vector<char> formatted(kTableFileMaxBytes);
  size_t n = FormatTable(formatted.data());
  EXPECT_EQ(std::string(formatted.data(), n), GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, SaveTest,
    ::testing::Values(SaveCase{"EmptyTableEmptyFile", {}, ""},
                      SaveCase{"FirstSlot", {{0, "0022311268"}}, "0022311268\n"},
                      SaveCase{"GapAsEmptyLine",
                               {{0, "0022311268"}, {2, "0000100002"}},
                               "0022311268\n\n0000100002\n"},
                      SaveCase{"LeadingEmptySlots", {{3, "7"}}, "\n\n\n7\n"},
                      SaveCase{"LastSlot",
                               {{kTableSlots - 1, "0000100002"}},
                               std::string(kTableSlots - 1, '\n') + "0000100002\n"}),
    [](const ::testing::TestParamInfo<SaveCase>& info) { return info.param.name; });

TEST_F(TableFileTest, SaveThenLoadGivesTheSameSlots) {
  const Slots slots = {{0, "0000000001"},
                       {5, "0022311268"},
                       {17, "6553565535"},
                       {4000, "x"},
                       {kTableSlots - 1, "0000700042"}};
  FillTable(slots);
  std::string log;
  ASSERT_EQ(Save(&log), 0);
  memset(UserCardTable, 0, sizeof UserCardTable);
  EXPECT_EQ(Load(nullptr), "");
  EXPECT_EQ(TableSlots(), slots);
}

TEST_F(TableFileTest, FailedSaveLeavesTheOldFileUntouched) {
  const std::string old = "0022311268\n\n0000100002\n";
  ASSERT_TRUE(WriteWholeFile(path_, old));
  FillTable({{1, "6553565535"}});

  std::string log;
  const std::string temp = dir_.Path("missing/.rfid_auth.new");
  EXPECT_EQ(Save(&log, temp), -1);
  EXPECT_EQ(log, "rfid WriteRfidAuthFile\nrfid WriteRfidAuthFile can't open file " + path_ +
                     "\nrfid WriteRfidAuthFile open " + temp + ": No such file or directory\n");
  EXPECT_EQ(FileContent(), old);
  EXPECT_EQ(dir_.Entries(), std::set<std::string>{"rfid_auth"});
}

TEST_F(TableFileTest, FailedRenameLeavesNoTemporaryFile) {
  // A directory where the table file should be: everything works up to the rename.
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  ASSERT_TRUE(WriteWholeFile(path_ + "/inside", "keep"));
  FillTable({{0, "0022311268"}});

  std::string log;
  EXPECT_EQ(Save(&log), -1);
  EXPECT_EQ(log, "rfid WriteRfidAuthFile\nrfid WriteRfidAuthFile can't open file " + path_ +
                     "\nrfid WriteRfidAuthFile rename " + temp_ + ": Is a directory\n");
  EXPECT_EQ(dir_.Entries(), std::set<std::string>{"rfid_auth"});
  std::string inside;
  EXPECT_TRUE(ReadWholeFile(path_ + "/inside", &inside));
  EXPECT_EQ(inside, "keep");
}

class SavePermissionsTest : public TableFileTest, public ::testing::WithParamInterface<mode_t> {};

// An installer may have restricted who can read the table; a save must not undo that.
TEST_P(SavePermissionsTest, KeepsTheModeOfTheExistingFile) {
  ASSERT_TRUE(WriteWholeFile(path_, "0022311268\n"));
  ASSERT_EQ(chmod(path_.c_str(), GetParam()), 0);
  FillTable({{0, "0000700042"}});
  std::string log;
  ASSERT_EQ(Save(&log), 0);
  EXPECT_EQ(FileContent(), "0000700042\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Modes, SavePermissionsTest, ::testing::Values(0600, 0640, 0444, 0664),
                         [](const ::testing::TestParamInfo<mode_t>& info) {
                           char name[16];
                           snprintf(name, sizeof name, "Mode%04o", info.param);
                           return std::string(name);
                         });

}  // namespace
