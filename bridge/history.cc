#include "history.h"

int RunHistory(const HistoryOptions&) { return 1; }
