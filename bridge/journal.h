// The journal: every card event the bridge has read, in an SQLite file (WAL, synchronous FULL),
// from the moment it is read until long after it was delivered. An event is committed before it
// is removed from its station, its removal is recorded, and it is marked delivered on the
// broker's PUBACK, so neither a broker outage nor a killed bridge loses one. One journal per
// process, used from one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct JournalEvent {
  int64_t id = 0;  // the row id: the "id" of the published event
  std::string station;
  int64_t time = 0;       // seconds since the epoch, from the station's clock
  std::string time_text;  // ISO 8601 local time with offset, as published
  bool accepted = false;
  int user = -1;  // the user the station named; -1 for a refused card
  int site = 0;
  int card = 0;
  bool removed = false;    // the station acknowledged its removal
  bool delivered = false;  // the broker acknowledged it
};

// Opens or creates the journal file. False with the reason in error.
bool OpenJournal(const std::string& path, std::string* error);
// Opens an existing journal for reading only (the history command): never creates one, never
// changes one. The writes then fail.
bool OpenJournalReadOnly(const std::string& path, std::string* error);
void CloseJournal();

// Each commits before it returns; false (with the reason in JournalError()) when it could not.
bool JournalAdd(JournalEvent* event);  // fills event->id
bool JournalMarkRemoved(int64_t id);
bool JournalMarkDelivered(int64_t id);
const char* JournalError();

// The newest row of station that is not marked removed: after a restart, the event the station
// still reports is that one, not a new one. False when there is none.
bool JournalUnremoved(const std::string& station, JournalEvent* event);
// Every row not yet delivered, oldest first.
bool JournalUndelivered(std::vector<JournalEvent>* events);
// Deletes delivered rows whose time is before the given one; returns how many, or -1.
long JournalPrune(int64_t before);
// Rows of station (every station when empty) whose time is at or after since, oldest first.
bool JournalHistory(const std::string& station, int64_t since,
                    void (*each)(const JournalEvent& event, void* context), void* context);
