// rfidctl: the management client of rfidd (TCP port 1888) and the offline tools for its table
// file. Shared pieces: exit statuses, the command-line options, errors and number parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Exit statuses; scripts rely on them, so they only ever get added to.
enum ExitStatus {
  kExitOk = 0,
  kExitUsage = 1,         // wrong command line or value, or clear not confirmed
  kExitConnect = 2,       // the device cannot be reached (or the request not sent)
  kExitTimeout = 3,       // no reply within --timeout
  kExitBadReply = 4,      // a reply that is not the expected frame, or the connection closed
  kExitNoEvent = 5,       // poll: no event pending
  kExitTableProblem = 6,  // check found problems; import or export met entries it cannot take
  kExitFileError = 7,     // a file cannot be read or written
};

struct Options {
  std::string host = "127.0.0.1";  // the last --host: the device of every command but sync
  std::vector<std::string> hosts;  // every --host as given: sync's stations
  int port = 1888;
  uint8_t address = 0x01;
  int timeout_ms = 3000;
  int interval_ms = 500;
  long count = 0;  // watch: stop after this many events; 0 = until interrupted
  bool yes = false;
  bool no_save = false;
};

extern Options options;

// Prints "rfidctl: <message>" as one line on standard error and returns status.
int Fail(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Decimal digits, or hexadecimal after "0x"; nothing else (no sign, no blanks). False when the
// text is not such a number or the value exceeds max.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out);

// "7E 04 00 04 FB FF"
std::string HexBytes(const uint8_t* data, size_t n);

// Online commands (commands.cc); each returns the exit status.
int CommandClock();
int CommandPoll();
int CommandAck();
int CommandSetCard(int argc, char** argv);
int CommandClear();
int CommandRelay();
int CommandRaw(int argc, char** argv);
int CommandWatch();
int CommandSync(const char* path);  // sync.cc

// A row of the card list CSV that export writes and import and sync read.
struct CardRow {
  unsigned long user, site, card;
  long line;
};

// Reads the card list CSV ("-": standard input), every bad row reported as "PATH:LINE: ...".
// Returns kExitOk, kExitFileError when it cannot be read, or kExitTableProblem after bad rows.
int ReadCardList(const char* path, std::vector<CardRow>* rows);

// Offline table file commands (table_tools.cc).
int CommandCheck(const char* path);
int CommandExport(const char* path);
int CommandImport(const char* csv_path, const char* table_path);
int CommandBackup(const char* path, const char* dir);
