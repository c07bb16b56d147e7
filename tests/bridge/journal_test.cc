/*
 * Tests the SQLite event journal. Each JournalAdd gets a larger id than the last; an event stays
 * undelivered until JournalMarkDelivered and unremoved until JournalMarkRemoved, and JournalPrune
 * deletes only rows no longer needed. OpenJournal must succeed before the other calls and
 * CloseJournal ends them, so the fixture opens a fresh file in a scratch directory for each test.
 * Reopen checks what persisted in the file. HistoryTest runs the read-only history command on a
 * closed journal and captures both output streams.
 */
#include "journal.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "history.h"
#include "scratch_files.h"

namespace {

class JournalTest : public testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT in SetUp stops the test before its body when the scratch directory or the journal
    // cannot be made.
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.Path("journal.db");
    std::string error;
    ASSERT_TRUE(OpenJournal(path_, &error)) << error;
  }
  void TearDown() override { CloseJournal(); }

  // Adds an event of station at time; its id.
  int64_t Add(const std::string& station, int64_t time, bool accepted = true, int card = 1) {
    JournalEvent event;
    event.station = station;
    event.time = time;
    event.time_text = "t" + std::to_string(time);
    event.accepted = accepted;
    // A refused event carries user -1, which the journal must store and return as it is.
    event.user = accepted ? 5 : -1;
    event.site = 223;
    event.card = card;
    // JournalAdd fills in event.id, which Add returns; on failure JournalError gives the reason.
    EXPECT_TRUE(JournalAdd(&event)) << JournalError();
    return event.id;
  }

  void Reopen() {
    // Closing and opening again makes later checks see only what the reopened file holds.
    CloseJournal();
    std::string error;
    ASSERT_TRUE(OpenJournal(path_, &error)) << error;
  }

  // Ids of the undelivered events in the order JournalUndelivered returns them, which the tests
  // expect to be oldest id first.
  std::vector<int64_t> UndeliveredIds() {
    std::vector<JournalEvent> events;
    EXPECT_TRUE(JournalUndelivered(&events)) << JournalError();
    std::vector<int64_t> ids;
    for (const JournalEvent& e : events) ids.push_back(e.id);
    return ids;
  }

  ScratchDir dir_;
  std::string path_;
};

TEST_F(JournalTest, EventsSurviveAReopenWithEveryField) {
  int64_t first = Add("A", 1796636192, true, 11268);
  int64_t second = Add("B", 1796636100, false, 42);
  // Ids follow insertion, not event time: the second event is earlier in time yet gets the larger
  // id.
  EXPECT_GT(second, first);
  Reopen();
  std::vector<JournalEvent> events;
  ASSERT_TRUE(JournalUndelivered(&events)) << JournalError();
  ASSERT_EQ(events.size(), 2u);
  const JournalEvent& a = events[0];
  EXPECT_EQ(a.id, first);
  EXPECT_EQ(a.station, "A");
  EXPECT_EQ(a.time, 1796636192);
  EXPECT_EQ(a.time_text, "t1796636192");
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.user, 5);
  EXPECT_EQ(a.site, 223);
  EXPECT_EQ(a.card, 11268);
  EXPECT_FALSE(a.removed);
  EXPECT_FALSE(a.delivered);
  EXPECT_EQ(events[1].id, second);
  EXPECT_FALSE(events[1].accepted);
  EXPECT_EQ(events[1].user, -1);

  ASSERT_TRUE(JournalMarkDelivered(first)) << JournalError();
  Reopen();
  EXPECT_EQ(UndeliveredIds(), std::vector<int64_t>{second});
  // Marking an id that does not exist fails and leaves a non-empty JournalError.
  EXPECT_FALSE(JournalMarkDelivered(second + 100));
  EXPECT_NE(std::string(JournalError()), "");
}

// The newest row is picked by id, not time, so the row added second wins though its time is
// earlier. Once every row of the station is removed the lookup returns false with JournalError
// empty, so not found is not an error.
TEST_F(JournalTest, UnremovedIsTheNewestRowOfItsStationNotMarkedRemoved) {
  JournalEvent event;
  EXPECT_FALSE(JournalUnremoved("A", &event));
  int64_t first = Add("A", 100);
  int64_t second = Add("A", 50);  // a station clock set back: still the newer row
  Add("B", 200);
  ASSERT_TRUE(JournalUnremoved("A", &event));
  EXPECT_EQ(event.id, second);
  ASSERT_TRUE(JournalMarkRemoved(second)) << JournalError();
  Reopen();
  ASSERT_TRUE(JournalUnremoved("A", &event));
  EXPECT_EQ(event.id, first);
  ASSERT_TRUE(JournalMarkRemoved(first));
  EXPECT_FALSE(JournalUnremoved("A", &event));
  EXPECT_STREQ(JournalError(), "");
  // Removal and delivery are separate: all three are still to be delivered, oldest first.
  EXPECT_EQ(UndeliveredIds(), (std::vector<int64_t>{first, second, second + 1}));
}

// With cutoff 500, the first row is undelivered, B's only row is still unremoved, and recent has
// time 1000. Only done is delivered, removed and older, so one row goes and a second prune finds
// nothing.
TEST_F(JournalTest, PruneDeletesOnlyOldRowsThatAreDeliveredAndRemoved) {
  int64_t undelivered = Add("A", 100);
  int64_t station_still_holds = Add("B", 100);
  int64_t recent = Add("A", 1000);
  int64_t done = Add("A", 100);
  for (int64_t id : {station_still_holds, recent, done}) ASSERT_TRUE(JournalMarkDelivered(id));
  for (int64_t id : {undelivered, recent, done}) ASSERT_TRUE(JournalMarkRemoved(id));
  EXPECT_EQ(JournalPrune(500), 1);
  EXPECT_EQ(JournalPrune(500), 0);
  EXPECT_EQ(UndeliveredIds(), std::vector<int64_t>{undelivered});
  JournalEvent event;
  ASSERT_TRUE(JournalUnremoved("B", &event));
  EXPECT_EQ(event.id, station_still_holds);
  // The pruned row had the highest id; a new event never gets it again.
  Reopen();
  // done was the highest id and has been deleted, yet an add after reopening still gets a larger
  // id, so ids are not reused.
  EXPECT_GT(Add("A", 2000), done);
}

// stale is delivered but never marked removed; A has a newer row, so prune takes stale and leaves
// newest as A's unremoved row.
TEST_F(JournalTest, PruneTakesAnUnremovedRowOnceTheStationHasANewerOne) {
  // Left unremoved by a bridge killed before the removal was noted; the station's slot has
  // since held another event, so the row can no longer be the one it reports.
  int64_t stale = Add("A", 100);
  int64_t newest = Add("A", 200);
  for (int64_t id : {stale, newest}) ASSERT_TRUE(JournalMarkDelivered(id));
  EXPECT_EQ(JournalPrune(500), 1);
  JournalEvent event;
  ASSERT_TRUE(JournalUnremoved("A", &event));
  EXPECT_EQ(event.id, newest);
}

// A second, read-only SQLite connection on the file must see each write at once. The journal must
// be in WAL mode, and the file must have mode 0640.
TEST_F(JournalTest, EveryWriteIsCommittedAndVisibleToAnotherReader) {
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto count = [reader](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(reader, sql, -1, &statement, nullptr);
    // -1 when the query yields no row.
    long long n = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    sqlite3_finalize(statement);
    return n;
  };
  int64_t id = Add("A", 100);
  EXPECT_EQ(count("SELECT count(*) FROM events"), 1);
  ASSERT_TRUE(JournalMarkDelivered(id));
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE delivered = 1"), 1);
  sqlite3_stmt* mode = nullptr;
  sqlite3_prepare_v2(reader, "PRAGMA journal_mode", -1, &mode, nullptr);
  ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal");
  sqlite3_finalize(mode);
  sqlite3_close(reader);

  struct stat info;
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);  // the card codes open doors

  // A reader that may not create files beside the journal needs these two after a stop.
  CloseJournal();
  // After CloseJournal the -shm and -wal files are still beside the database.
  EXPECT_EQ(dir_.Entries(),
            (std::set<std::string>{"journal.db", "journal.db-shm", "journal.db-wal"}));
}

// Each refusal's error must say why: a missing directory, a file that is not SQLite, a database
// without the journal's schema, and a journal whose schema version is higher.
TEST_F(JournalTest, OpenSaysWhyItCannot) {
  CloseJournal();
  std::string error;
  EXPECT_FALSE(OpenJournal(dir_.Path("missing/journal.db"), &error));
  EXPECT_NE(error.find("directory " + dir_.Path("missing")), std::string::npos) << error;

  std::string garbage = dir_.Path("garbage.db");
  ASSERT_TRUE(WriteWholeFile(garbage, std::string(4096, 'x')));
  EXPECT_FALSE(OpenJournal(garbage, &error));
  EXPECT_NE(error.find("garbage.db"), std::string::npos) << error;

  std::string other = dir_.Path("other.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_FALSE(OpenJournal(other, &error));
  EXPECT_NE(error.find("not a doorstation-mqtt journal"), std::string::npos) << error;

  // A journal a later version wrote: left as it is, not misread.
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // Writes SQLite's user_version header field, which the journal reads as its schema version.
  sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_FALSE(OpenJournal(path_, &error));
  EXPECT_NE(error.find("schema version 2"), std::string::npos) << error;
  JournalEvent event;
  // After the failed open no journal is open, so a write fails too.
  EXPECT_FALSE(JournalAdd(&event));
}

// The history command on a journal of three events.
class HistoryTest : public JournalTest {
 protected:
  // Adds A at time 300 accepted with card 11268, then B at 100 and A at 200 refused with card 42,
  // which take ids 1, 2 and 3. The refused ones still hold user 5 in the struct. The journal is
  // then closed so RunHistory opens the file itself.
  void SetUp() override {
    JournalTest::SetUp();
    JournalEvent event;
    event.time_text = "2026-12-07T10:36:32+01:00";
    event.station = "A";
    event.time = 300;
    event.accepted = true;
    event.user = 5;
    event.site = 223;
    event.card = 11268;
    ASSERT_TRUE(JournalAdd(&event));
    event.station = "B";
    event.time = 100;
    event.accepted = false;
    event.card = 42;
    ASSERT_TRUE(JournalAdd(&event));
    event.station = "A";
    event.time = 200;
    ASSERT_TRUE(JournalAdd(&event));
    CloseJournal();
  }

  // Runs the command; its status, with standard output and error.
  int Run(HistoryOptions options, std::string* out, std::string* err) {
    // A default journal path is replaced by the fixture's file, so a test sets the path only to
    // point elsewhere.
    if (options.journal == HistoryOptions().journal) options.journal = path_;
    // Captures both streams around RunHistory, returning their text and restoring them.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = RunHistory(options);
    *out = testing::internal::GetCapturedStdout();
    *err = testing::internal::GetCapturedStderr();
    return status;
  }
};

// Output is ordered by time, not id: B at 100, then A at 200 with id 3, then A at 300 with id 1.
// since is inclusive, as since 200 keeps the row at 200. Refused rows print no user though 5 was
// stored.
TEST_F(HistoryTest, PrintsTheSelectedEventsOldestFirst) {
  const char* const a1 =
      "{\"station\":\"A\",\"id\":1,\"time\":\"2026-12-07T10:36:32+01:00\",\"code\":\"0022311268\","
      "\"site\":223,\"card\":11268,\"accepted\":true,\"event_type\":\"accepted\",\"user\":5}\n";
  const char* const b2 =
      "{\"station\":\"B\",\"id\":2,\"time\":\"2026-12-07T10:36:32+01:00\",\"code\":\"0022300042\","
      "\"site\":223,\"card\":42,\"accepted\":false,\"event_type\":\"refused\"}\n";
  const char* const a3 =
      "{\"station\":\"A\",\"id\":3,\"time\":\"2026-12-07T10:36:32+01:00\",\"code\":\"0022300042\","
      "\"site\":223,\"card\":42,\"accepted\":false,\"event_type\":\"refused\"}\n";
  std::string out, err;
  HistoryOptions options;
  EXPECT_EQ(Run(options, &out, &err), 0) << err;
  EXPECT_EQ(out, std::string(b2) + a3 + a1);
  EXPECT_EQ(err, "");

  options.station = "A";
  options.since = 250;
  EXPECT_EQ(Run(options, &out, &err), 0) << err;
  EXPECT_EQ(out, a1);

  options.since = 200;
  options.csv = true;
  EXPECT_EQ(Run(options, &out, &err), 0) << err;
  EXPECT_EQ(out,
            "id,station,time,code,site,card,accepted,event_type,user\n"
            "3,A,2026-12-07T10:36:32+01:00,0022300042,223,42,false,refused,\n"
            "1,A,2026-12-07T10:36:32+01:00,0022311268,223,11268,true,accepted,5\n");
}

// Reading must leave the file's size and modification time unchanged. A missing journal gives
// status 1, nothing on standard output, and a one-line error naming the path, and it creates no
// file.
TEST_F(HistoryTest, NeverCreatesOrChangesAJournal) {
  struct stat before, after;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  std::string out, err;
  HistoryOptions options;
  EXPECT_EQ(Run(options, &out, &err), 0) << err;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  options.journal = dir_.Path("none.db");
  EXPECT_EQ(Run(options, &out, &err), 1);
  EXPECT_EQ(out, "");
  // rfind from position 0 checks that the error begins with this prefix.
  EXPECT_EQ(err.rfind("doorstation-mqtt: journal " + options.journal + ": ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_NE(stat(options.journal.c_str(), &after), 0);
}

}  // namespace
