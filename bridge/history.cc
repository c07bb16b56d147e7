#include "history.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "event_format.h"
#include "journal.h"

namespace {

using Formatter = std::string (*)(const JournalEvent& event);

// One event a line; context is the Formatter.
void PrintEvent(const JournalEvent& event, void* context) {
  std::string line = (*static_cast<Formatter*>(context))(event);
  line += '\n';
  fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int RunHistory(const HistoryOptions& options) {
  std::string error;
  if (!OpenJournalReadOnly(options.journal, &error)) {
    fprintf(stderr, "doorstation-mqtt: %s\n", error.c_str());
    return 1;
  }
  if (options.csv) printf("%s\n", EventCsvHeader());
  Formatter format = options.csv ? EventCsvRow : EventJson;
  bool read = JournalHistory(options.station, options.since, PrintEvent, &format);
  if (!read) error = JournalError();
  CloseJournal();
  if (!read) {
    fprintf(stderr, "doorstation-mqtt: journal %s: %s\n", options.journal.c_str(), error.c_str());
    return 1;
  }
  // A full disk or a closed pipe: the output is incomplete, and the status has to say so.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "doorstation-mqtt: writing the history: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}
