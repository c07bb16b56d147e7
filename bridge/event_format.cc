/*
 * Turns a station's clock fields into ISO 8601 local-time text plus epoch seconds, parses that
 * text back into epoch seconds, and writes journal events as one JSON object or one CSV row. The
 * time conversion goes through the C library's local zone (mktime, localtime_r). Parsing does its
 * own calendar arithmetic, so that only the offset written in the text decides the result. The
 * JSON and CSV writers share the ten-digit card code and the accepted/refused wording, and give
 * the user only for accepted events.
 */
#include "event_format.h"

#include <cjson/cJSON.h>

#include <cctype>
#include <cstdio>
#include <ctime>

namespace {

bool IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already be 1..12, as both callers check that before calling; February gets 29 days
  // in leap years such as 2000 and 2024 but not 1900.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), without the C library's
// time zone: the offset in the text is the only zone that counts.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // The year is counted from March so that a leap day falls at its end; for example 1970-01-01
  // becomes year 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and 4*146097 +
  // 135080 - 719468 = 0.
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t year_of_era = year - era * 400;
  int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// Reads exactly n decimal digits at *p and moves past them.
bool Digits(const char** p, int n, int* value) {
  *value = 0;
  // A terminating NUL is not a digit, so a short string fails at its end and reading never goes
  // past it; *p moves only when all n digits are there.
  for (int i = 0; i < n; ++i) {
    if (!isdigit(static_cast<unsigned char>((*p)[i]))) return false;
    *value = *value * 10 + ((*p)[i] - '0');
  }
  *p += n;
  return true;
}

bool Char(const char** p, char c) {
  if (**p != c) return false;
  ++*p;
  return true;
}

// A CSV field, quoted only when it has to be.
std::string CsvField(const std::string& text) {
  // Text without a comma, quote, CR or LF is written as it is; otherwise it is wrapped in quotes
  // and each quote is doubled, so a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string CardCode(const JournalEvent& event) {
  char code[16];
  // Site and card are zero-padded to five digits each, so site 223 and card 11268 give
  // "0022311268"; wider numbers simply make the code longer.
  snprintf(code, sizeof code, "%05d%05d", event.site, event.card);
  return code;
}

// A JSON string literal, escaped by the library that reads our command payloads too.
std::string JsonString(const std::string& text) {
  cJSON* item = cJSON_CreateString(text.c_str());
  char* printed = item != nullptr ? cJSON_PrintUnformatted(item) : nullptr;
  std::string literal = printed != nullptr ? printed : "\"\"";
  cJSON_free(printed);
  cJSON_Delete(item);
  return literal;
}

}  // namespace

bool FrameTimeToIso(const FrameTime& time, std::string* iso, int64_t* epoch) {
  // A second of 60 passes here, and mktime then normalizes it to the next minute.
  if (time.year < 1970 || time.year > 9999 || time.month < 1 || time.month > 12 || time.day < 1 ||
      time.day > DaysInMonth(time.year, time.month) || time.hour < 0 || time.hour > 23 ||
      time.minute < 0 || time.minute > 59 || time.second < 0 || time.second > 60) {
    return false;
  }
  struct tm fields = {};
  fields.tm_year = time.year - 1900;
  fields.tm_mon = time.month - 1;
  fields.tm_mday = time.day;
  fields.tm_hour = time.hour;
  fields.tm_min = time.minute;
  fields.tm_sec = time.second;
  // -1 lets mktime decide whether summer time applies on that date.
  fields.tm_isdst = -1;
  time_t seconds = mktime(&fields);
  if (seconds == static_cast<time_t>(-1)) return false;
  // mktime has moved a time in the hour skipped at the change to summer time (and a leap
  // second) to one that exists; the text shows that one, so that text and seconds agree.
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return false;
  // tm_gmtoff is in seconds east of UTC; 3600 gives "+01:00", and -16200 gives -270 minutes,
  // printed as "-04:30".
  long offset = local.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign,
           offset / 60, offset % 60);
  *iso = text;
  *epoch = seconds;
  return true;
}

bool ParseIsoTime(const char* text, int64_t* epoch) {
  const char* p = text;
  int year, month, day, hour, minute, second;
  // Only the fixed layout YYYY-MM-DDTHH:MM:SS is accepted, and each Digits call fails on the first
  // non-digit.
  if (!Digits(&p, 4, &year) || !Char(&p, '-') || !Digits(&p, 2, &month) || !Char(&p, '-') ||
      !Digits(&p, 2, &day) || !Char(&p, 'T') || !Digits(&p, 2, &hour) || !Char(&p, ':') ||
      !Digits(&p, 2, &minute) || !Char(&p, ':') || !Digits(&p, 2, &second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  int offset = 0;
  if (*p == 'Z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    int sign = *p++ == '-' ? -1 : 1;
    int offset_hours, offset_minutes;
    if (!Digits(&p, 2, &offset_hours) || !Char(&p, ':') || !Digits(&p, 2, &offset_minutes) ||
        offset_hours > 23 || offset_minutes > 59) {
      return false;
    }
    // The offset is subtracted to get UTC, so 10:36:32+01:00 gives the same epoch as 09:36:32Z.
    offset = sign * (offset_hours * 3600 + offset_minutes * 60);
  } else {
    return false;
  }
  // Anything after the zone, such as fractional seconds, makes the whole text invalid.
  if (*p != 0) return false;
  *epoch = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return true;
}

std::string EventJson(const JournalEvent& event) {
  char numbers[160];
  snprintf(numbers, sizeof numbers,
           ",\"site\":%d,\"card\":%d,\"accepted\":%s,\"event_type\":\"%s\"", event.site, event.card,
           event.accepted ? "true" : "false", event.accepted ? "accepted" : "refused");
  // station and time go through JsonString because they are free text; the card code is made only
  // of digits and is quoted directly.
  std::string json = "{\"station\":" + JsonString(event.station) +
                     ",\"id\":" + std::to_string(event.id) +
                     ",\"time\":" + JsonString(event.time_text) + ",\"code\":\"" + CardCode(event) +
                     "\"" + numbers;
  // Refused events carry no "user" key at all, rather than their stored -1.
  if (event.accepted) json += ",\"user\":" + std::to_string(event.user);
  return json + "}";
}

const char* EventCsvHeader() {
  return "id,station,time,code,site,card,accepted,event_type,user";
}

std::string EventCsvRow(const JournalEvent& event) {
  std::string row = std::to_string(event.id) + "," + CsvField(event.station) + "," +
                    CsvField(event.time_text) + "," + CardCode(event) + "," +
                    std::to_string(event.site) + "," + std::to_string(event.card) + "," +
                    (event.accepted ? "true,accepted," : "false,refused,");
  // For a refused event the row ends with an empty user column after "refused,", so every row has
  // the header's nine columns.
  if (event.accepted) row += std::to_string(event.user);
  return row;
}
