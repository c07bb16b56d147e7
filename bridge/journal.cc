#include "journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// PRAGMA user_version of the schema below; a later schema migrates from the number it finds.
const int kSchemaVersion = 1;

// AUTOINCREMENT: a row id is the published event id, so one pruned away is never handed out again.
const char* const kSchema =
    "CREATE TABLE events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " station TEXT NOT NULL,"
    " time INTEGER NOT NULL,"
    " time_text TEXT NOT NULL,"
    " accepted INTEGER NOT NULL,"
    " user INTEGER NOT NULL,"
    " site INTEGER NOT NULL,"
    " card INTEGER NOT NULL,"
    " removed INTEGER NOT NULL DEFAULT 0,"
    " delivered INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX events_by_station ON events (station, time);"
    "CREATE INDEX events_by_time ON events (time);"
    "CREATE INDEX events_unremoved ON events (station) WHERE removed = 0;"
    "CREATE INDEX events_undelivered ON events (id) WHERE delivered = 0;"
    "PRAGMA user_version = 1;";

const char* const kColumns =
    "id, station, time, time_text, accepted, user, site, card, removed, delivered";

enum Statement {
  kAdd,
  kMarkRemoved,
  kMarkDelivered,
  kUnremoved,
  kUndelivered,
  kPrune,
  kHistoryAll,
  kHistoryStation,
  kStatementCount
};

sqlite3* db = nullptr;
sqlite3_stmt* statements[kStatementCount] = {};
std::string last_error;

bool Fail(const std::string& what) {
  last_error = what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "journal not open");
  return false;
}

bool PrepareAll() {
  const std::string columns = kColumns;
  const std::string texts[kStatementCount] = {
      "INSERT INTO events (station, time, time_text, accepted, user, site, card)"
      " VALUES (?, ?, ?, ?, ?, ?, ?)",
      "UPDATE events SET removed = 1 WHERE id = ?", "UPDATE events SET delivered = 1 WHERE id = ?",
      "SELECT " + columns +
          " FROM events WHERE station = ? AND removed = 0 ORDER BY id DESC LIMIT 1",
      "SELECT " + columns + " FROM events WHERE delivered = 0 ORDER BY id",
      // A delivered row the station has not yet confirmed removing stays: it is what tells a
      // restarted bridge that the event the station still reports is not a new one. Only the
      // station's newest row can be that: a later event replaced any older one in its slot.
      "DELETE FROM events WHERE delivered = 1 AND time < ?1 AND (removed = 1 OR id < "
      "(SELECT max(newer.id) FROM events AS newer WHERE newer.station = events.station))",
      "SELECT " + columns + " FROM events WHERE time >= ? ORDER BY time, id",
      "SELECT " + columns + " FROM events WHERE station = ? AND time >= ? ORDER BY time, id"};
  for (int i = 0; i < kStatementCount; ++i) {
    if (sqlite3_prepare_v3(db, texts[i].c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statements[i],
                           nullptr) != SQLITE_OK) {
      return Fail("preparing the journal's statements");
    }
  }
  return true;
}

// The single-number answer of a query such as a PRAGMA; -1 when there is none.
long long QueryNumber(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  long long value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return value;
}

bool QueryText(const char* sql, std::string* text) {
  sqlite3_stmt* statement = nullptr;
  bool ok = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW;
  if (ok) {
    const unsigned char* value = sqlite3_column_text(statement, 0);
    *text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
  }
  sqlite3_finalize(statement);
  return ok;
}

// Creates the schema in a new file, or accepts the one an earlier run made.
bool CheckSchema(bool read_only) {
  long long version = QueryNumber("PRAGMA user_version");
  if (version < 0) return Fail("reading the schema version");
  if (version == kSchemaVersion) return true;
  if (version > kSchemaVersion) {
    last_error = "schema version " + std::to_string(version) + " is newer than this program's " +
                 std::to_string(kSchemaVersion);
    return false;
  }
  if (read_only || QueryNumber("SELECT count(*) FROM sqlite_master") != 0) {
    last_error = "not a doorstation-mqtt journal (no schema version)";
    return false;
  }
  std::string create = std::string("BEGIN IMMEDIATE;") + kSchema + "COMMIT;";
  if (sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail("creating the journal's table");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  return true;
}

// WAL: a history reader and the bridge's writes do not wait for each other. FULL: an event is
// on the disk when JournalAdd returns, before the station is told to remove it.
bool SetUpWriter() {
  std::string mode;
  if (!QueryText("PRAGMA journal_mode = WAL", &mode))
    return Fail("switching to write-ahead logging");
  if (mode != "wal") {
    last_error = "write-ahead logging is not possible here (journal mode " + mode + ")";
    return false;
  }
  // The -wal and -shm files stay after the bridge stops: without them a reader that may not
  // create files beside the journal (history run by a member of its group) cannot read it.
  int persist = 1;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist) != SQLITE_OK) {
    return Fail("keeping the write-ahead log");
  }
  if (sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail("setting synchronous writes");
  }
  return true;
}

// The card codes in the journal open doors when written to a card: readable by the owner and
// its group only. SQLite gives its -wal and -shm files the same permissions.
bool CreateFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0 && errno != EEXIST) {
    last_error = strerror(errno);
    return false;
  }
  if (fd >= 0) close(fd);
  return true;
}

bool Open(const std::string& path, bool read_only, std::string* error) {
  CloseJournal();
  last_error.clear();
  std::string directory = path.find('/') == std::string::npos
                              ? std::string(".")
                              : path.substr(0, path.rfind('/') == 0 ? 1 : path.rfind('/'));
  struct stat info;
  bool directory_found = stat(directory.c_str(), &info) == 0;
  if (!directory_found || !S_ISDIR(info.st_mode)) {
    *error = "journal " + path + ": directory " + directory + ": " +
             (directory_found ? "not a directory" : strerror(errno));
    return false;
  }
  if (read_only && stat(path.c_str(), &info) != 0) {
    *error = "journal " + path + ": " + strerror(errno);
    return false;
  }
  if (!read_only && !CreateFile(path)) {
    *error = "journal " + path + ": " + last_error;
    return false;
  }
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
  bool ok =
      sqlite3_open_v2(path.c_str(), &db, flags, nullptr) == SQLITE_OK || Fail("opening the file");
  // A history reader and the bridge's writer meet in the WAL; a checkpoint may hold either
  // back for a moment.
  if (ok) sqlite3_busy_timeout(db, 5000);
  ok = ok && (read_only || SetUpWriter());
  ok = ok && CheckSchema(read_only) && PrepareAll();
  if (!ok) {
    *error = "journal " + path + ": " + last_error;
    CloseJournal();
    last_error = *error;
    return false;
  }
  return true;
}

void ReadRow(sqlite3_stmt* statement, JournalEvent* event) {
  event->id = sqlite3_column_int64(statement, 0);
  const unsigned char* station = sqlite3_column_text(statement, 1);
  event->station = station != nullptr ? reinterpret_cast<const char*>(station) : "";
  event->time = sqlite3_column_int64(statement, 2);
  const unsigned char* text = sqlite3_column_text(statement, 3);
  event->time_text = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  event->accepted = sqlite3_column_int(statement, 4) != 0;
  event->user = sqlite3_column_int(statement, 5);
  event->site = sqlite3_column_int(statement, 6);
  event->card = sqlite3_column_int(statement, 7);
  event->removed = sqlite3_column_int(statement, 8) != 0;
  event->delivered = sqlite3_column_int(statement, 9) != 0;
}

// Runs a statement whose parameters are bound, to its end; the statement is reset for reuse.
bool RunToEnd(sqlite3_stmt* statement, const char* what) {
  int result = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return result == SQLITE_DONE || Fail(what);
}

bool MarkRow(Statement which, int64_t id, const char* what) {
  if (db == nullptr) return Fail(what);
  sqlite3_bind_int64(statements[which], 1, id);
  if (!RunToEnd(statements[which], what)) return false;
  if (sqlite3_changes(db) == 0) {
    last_error = std::string(what) + ": no row " + std::to_string(id);
    return false;
  }
  return true;
}

}  // namespace

bool OpenJournal(const std::string& path, std::string* error) {
  return Open(path, false, error);
}

bool OpenJournalReadOnly(const std::string& path, std::string* error) {
  return Open(path, true, error);
}

void CloseJournal() {
  for (sqlite3_stmt*& statement : statements) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  sqlite3_close(db);
  db = nullptr;
}

bool JournalAdd(JournalEvent* event) {
  const char* what = "adding an event";
  if (db == nullptr) return Fail(what);
  sqlite3_stmt* statement = statements[kAdd];
  sqlite3_bind_text(statement, 1, event->station.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(statement, 2, event->time);
  sqlite3_bind_text(statement, 3, event->time_text.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(statement, 4, event->accepted ? 1 : 0);
  sqlite3_bind_int(statement, 5, event->user);
  sqlite3_bind_int(statement, 6, event->site);
  sqlite3_bind_int(statement, 7, event->card);
  if (!RunToEnd(statement, what)) return false;
  event->id = sqlite3_last_insert_rowid(db);
  event->removed = false;
  event->delivered = false;
  return true;
}

bool JournalMarkRemoved(int64_t id) {
  return MarkRow(kMarkRemoved, id, "marking an event removed");
}

bool JournalMarkDelivered(int64_t id) {
  return MarkRow(kMarkDelivered, id, "marking an event delivered");
}

const char* JournalError() {
  return last_error.c_str();
}

bool JournalUnremoved(const std::string& station, JournalEvent* event) {
  const char* what = "reading the unremoved event";
  if (db == nullptr) return Fail(what);
  sqlite3_stmt* statement = statements[kUnremoved];
  sqlite3_bind_text(statement, 1, station.c_str(), -1, SQLITE_TRANSIENT);
  int result = sqlite3_step(statement);
  if (result == SQLITE_ROW) ReadRow(statement, event);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (result == SQLITE_DONE) last_error.clear();
  return result == SQLITE_ROW || (result != SQLITE_DONE && Fail(what));
}

bool JournalUndelivered(std::vector<JournalEvent>* events) {
  const char* what = "reading the undelivered events";
  events->clear();
  if (db == nullptr) return Fail(what);
  sqlite3_stmt* statement = statements[kUndelivered];
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    events->emplace_back();
    ReadRow(statement, &events->back());
  }
  sqlite3_reset(statement);
  return result == SQLITE_DONE || Fail(what);
}

long JournalPrune(int64_t before) {
  if (db == nullptr) {
    Fail("pruning");
    return -1;
  }
  sqlite3_bind_int64(statements[kPrune], 1, before);
  if (!RunToEnd(statements[kPrune], "pruning")) return -1;
  return static_cast<long>(sqlite3_changes(db));
}

bool JournalHistory(const std::string& station, int64_t since,
                    void (*each)(const JournalEvent& event, void* context), void* context) {
  const char* what = "reading the history";
  if (db == nullptr) return Fail(what);
  sqlite3_stmt* statement = statements[station.empty() ? kHistoryAll : kHistoryStation];
  int next = 1;
  if (!station.empty()) {
    sqlite3_bind_text(statement, next++, station.c_str(), -1, SQLITE_TRANSIENT);
  }
  sqlite3_bind_int64(statement, next, since == -1 ? LLONG_MIN : since);
  JournalEvent event;
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
    ReadRow(statement, &event);
    each(event, context);
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return result == SQLITE_DONE || Fail(what);
}
