/*
 * Tests how a station's frame time becomes ISO 8601 text and seconds in the process's local zone,
 * how ParseIsoTime strictly reads such text back, and how a JournalEvent is written as JSON and
 * CSV. ScopedTimeZone applies a POSIX TZ string for one case, so the same wall clock yields
 * different offsets and seconds.
 */
#include "event_format.h"

#include <gtest/gtest.h>

#include "scoped_time_zone.h"

namespace {

// POSIX zone rules: Berlin is one hour east of UTC, written -1, with summer time from the last
// Sunday of March to the last Sunday of October.
const char* const kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
const char* const kNewYork = "EST5EDT,M3.2.0,M11.1.0";

// Fixture event whose time and time_text name the same instant; the JSON and CSV tests compare
// against its fields.
JournalEvent AcceptedEvent() {
  JournalEvent event;
  event.id = 12;
  event.station = "A";
  event.time = 1796636192;
  event.time_text = "2026-12-07T10:36:32+01:00";
  event.accepted = true;
  event.user = 5;
  event.site = 223;
  event.card = 11268;
  return event;
}

// The same instant appears under several zones. 10:36:32 at +01:00 and 09:36:32 in UTC both give
// 1796636192, and 07:00 at -05:00 and 17:30 at +05:30 both give 1768478400.
TEST(EventFormat, FrameTimeToIsoInTheLocalZone) {
  const struct {
    const char* tz;
    FrameTime time;
    const char* iso;
    int64_t epoch;
  } cases[] = {
      {kBerlin, {2026, 12, 7, 10, 36, 32, 1}, "2026-12-07T10:36:32+01:00", 1796636192},
      {kBerlin, {2026, 7, 1, 12, 0, 0, 3}, "2026-07-01T12:00:00+02:00", 1782900000},
      {"UTC0", {2026, 12, 7, 9, 36, 32, 1}, "2026-12-07T09:36:32+00:00", 1796636192},
      {kNewYork, {2026, 1, 15, 7, 0, 0, 4}, "2026-01-15T07:00:00-05:00", 1768478400},
      {"IST-5:30", {2026, 1, 15, 17, 30, 0, 4}, "2026-01-15T17:30:00+05:30", 1768478400},
      {"UTC0", {2028, 2, 29, 0, 0, 0, 2}, "2028-02-29T00:00:00+00:00", 1835395200},
      // The hour skipped in spring: the clock's 02:30 is shown as the 03:30 it becomes, so
      // that the text and the seconds name the same instant.
      {kBerlin, {2026, 3, 29, 2, 30, 0, 0}, "2026-03-29T03:30:00+02:00", 1774747800},
  };
  for (const auto& c : cases) {
    // The zone lives for one iteration only and is undone before the next case applies its own.
    ScopedTimeZone zone(c.tz);
    std::string iso;
    int64_t epoch = 0;
    ASSERT_TRUE(FrameTimeToIso(c.time, &iso, &epoch)) << c.iso;
    EXPECT_EQ(iso, c.iso);
    EXPECT_EQ(epoch, c.epoch) << c.iso;
  }
}

// At the autumn switch the half hour after two occurs twice. Either offset is accepted, but the
// text must parse back to exactly the seconds reported with it.
TEST(EventFormat, TheRepeatedAutumnHourReadsBackToItsSeconds) {
  ScopedTimeZone zone(kBerlin);
  std::string iso;
  int64_t epoch = 0, back = 0;
  ASSERT_TRUE(FrameTimeToIso({2026, 10, 25, 2, 30, 0, 0}, &iso, &epoch));
  EXPECT_TRUE(iso == "2026-10-25T02:30:00+02:00" || iso == "2026-10-25T02:30:00+01:00") << iso;
  ASSERT_TRUE(ParseIsoTime(iso.c_str(), &back));
  EXPECT_EQ(back, epoch);
}

// Each value names no real day or time: the 29th of February in a year that is not a leap year,
// day 31 of a 30-day month, month 13 or 0, hour 24, minute 60. The conversion must refuse them
// rather than roll them into a neighbouring date.
TEST(EventFormat, FrameTimeToIsoRefusesDatesNoCalendarHas) {
  ScopedTimeZone zone("UTC0");
  const FrameTime bad[] = {{2026, 2, 29, 0, 0, 0, 0}, {2026, 4, 31, 0, 0, 0, 0},
                           {2026, 13, 1, 0, 0, 0, 0}, {2026, 0, 1, 0, 0, 0, 0},
                           {2026, 1, 1, 24, 0, 0, 0}, {2026, 1, 1, 0, 60, 0, 0}};
  for (const FrameTime& time : bad) {
    std::string iso;
    int64_t epoch;
    EXPECT_FALSE(FrameTimeToIso(time, &iso, &epoch)) << time.month << "-" << time.day;
  }
}

// Only a full date and time with whole seconds and either Z or a ±hh:mm offset is read. The
// refused texts lack the zone or seconds, add fractions or trailing text, use a space, write the
// offset badly, or hold impossible values.
TEST(EventFormat, ParseIsoTime) {
  const struct {
    const char* text;
    int64_t epoch;
  } good[] = {{"2026-12-07T10:36:32+01:00", 1796636192}, {"2026-12-07T09:36:32Z", 1796636192},
              {"2026-12-07T09:36:32+00:00", 1796636192}, {"2026-01-15T07:00:00-05:00", 1768478400},
              {"2026-01-15T17:30:00+05:30", 1768478400}, {"1970-01-01T00:00:00Z", 0},
              {"2028-02-29T00:00:00Z", 1835395200}};
  for (const auto& c : good) {
    // Starts at -1 so that the zero expected for the epoch origin proves the value was written.
    int64_t epoch = -1;
    ASSERT_TRUE(ParseIsoTime(c.text, &epoch)) << c.text;
    EXPECT_EQ(epoch, c.epoch) << c.text;
  }
  const char* bad[] = {"",
                       "2026-12-07T10:36:32",
                       "2026-12-07T10:36:32.5Z",
                       "2026-12-07 10:36:32Z",
                       "2026-12-07T10:36Z",
                       "2026-12-07T10:36:32+1:00",
                       "2026-12-07T10:36:32+0100",
                       "2026-12-07T10:36:32Zx",
                       "2026-02-29T00:00:00Z",
                       "2026-12-32T00:00:00Z",
                       "2026-12-07T24:00:00Z",
                       "2026-12-07T10:36:60Z",
                       "2026-12-07T10:36:32+01:60",
                       "2026-12-07"};
  for (const char* text : bad) {
    int64_t epoch;
    EXPECT_FALSE(ParseIsoTime(text, &epoch)) << text;
  }
}

// Keys come in a fixed order. The code is site and card each zero-padded to five digits, so 223
// and 11268 give 0022311268 and 7 and 42 give 0000700042. user comes last and only for an accepted
// card.
TEST(EventFormat, EventJsonKeepsTheKeyOrderAndLeavesTheUserOutWhenRefused) {
  JournalEvent event = AcceptedEvent();
  EXPECT_EQ(EventJson(event),
            "{\"station\":\"A\",\"id\":12,\"time\":\"2026-12-07T10:36:32+01:00\","
            "\"code\":\"0022311268\",\"site\":223,\"card\":11268,\"accepted\":true,"
            "\"event_type\":\"accepted\",\"user\":5}");
  event.accepted = false;
  event.user = 5;  // left over in the frame; never shown for a refused card
  event.site = 7;
  event.card = 42;
  EXPECT_EQ(EventJson(event),
            "{\"station\":\"A\",\"id\":12,\"time\":\"2026-12-07T10:36:32+01:00\","
            "\"code\":\"0000700042\",\"site\":7,\"card\":42,\"accepted\":false,"
            "\"event_type\":\"refused\"}");
  // A journal row could hold any name; the output stays JSON.
  event.station = "a\"b\\c\n";
  const std::string escaped = "{\"station\":\"a\\\"b\\\\c\\n\",\"id\":12,";
  EXPECT_EQ(EventJson(event).substr(0, escaped.size()), escaped);
}

// The row follows the header's column order, and a refused event leaves the user column empty
// after its trailing comma. A field holding a comma or quote is wrapped in quotes, with each inner
// quote doubled.
TEST(EventFormat, EventCsv) {
  EXPECT_STREQ(EventCsvHeader(), "id,station,time,code,site,card,accepted,event_type,user");
  JournalEvent event = AcceptedEvent();
  EXPECT_EQ(EventCsvRow(event),
            "12,A,2026-12-07T10:36:32+01:00,0022311268,223,11268,true,accepted,5");
  event.accepted = false;
  event.station = "x,\"y\"";
  EXPECT_EQ(EventCsvRow(event),
            "12,\"x,\"\"y\"\"\",2026-12-07T10:36:32+01:00,0022311268,223,11268,false,refused,");
}

}  // namespace
