// "doorstation-mqtt history": the journal's events on standard output, as JSON lines or CSV.
#pragma once

#include "options.h"

// Returns the exit status: 0, or 1 after one line on standard error.
int RunHistory(const HistoryOptions& options);
