// How an event is written out: the JSON published on PREFIX/NAME/card (also one line of
// "history --format json"), the CSV of "history --format csv", and the ISO 8601 times.
#pragma once

#include <cstdint>
#include <string>

#include "journal.h"
#include "replies.h"

// The station's clock fields as local time here: "2026-12-07T10:36:32+01:00" and the epoch
// seconds. False when the fields name no time.
bool FrameTimeToIso(const FrameTime& time, std::string* iso, int64_t* epoch);
// The same form back (also "Z", and without seconds' fraction only); false when it is not one.
bool ParseIsoTime(const char* text, int64_t* epoch);

// {"station":"A","id":1,"time":"...","code":"0022311268","site":223,"card":11268,
//  "accepted":true,"event_type":"accepted","user":5}; no "user" when refused.
std::string EventJson(const JournalEvent& event);
const char* EventCsvHeader();  // without the line end
std::string EventCsvRow(const JournalEvent& event);
