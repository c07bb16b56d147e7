// "doorstation-mqtt history": the journal's events on standard output, as JSON lines or CSV.
#pragma once

#include "options.h"

// Opens the journal read-only (it never creates or changes one) and prints the events the
// options select, oldest first. 0; or 1 after one line on standard error when the journal
// cannot be read or the events cannot be written.
int RunHistory(const HistoryOptions& options);
