// The two device scripts the reader asks: whether the reader is switched off, and whether a card
// is known. Each is run with popen, given 100 ms, and judged by the first line it prints.
#pragma once

inline constexpr char kControlScriptCommand[] = "/mnt/nand1-2/tormel/sbin/RFIDControl.sh CHECK";
inline constexpr char kCheckCardCommandFormat[] = "/mnt/nand1-2/tormel/sbin/CheckCard.sh \"%s\"";

// 1 when RFIDControl.sh's first line begins with "DISABLE"; 0 for anything else, no output, or a
// script that cannot be started.
int IsReaderDisabled();

// Asks CheckCard.sh about card_code. Returns 1 for an accepted card and may then set *user_number;
// 0 for a refused card, no output, or a script that cannot be started. Null arguments give 0.
int CheckCard(const char* card_code, int* user_number);

// How the first output lines are judged, without running anything.
int ParseControlAnswer(const char* line);
int ParseCheckCardAnswer(const char* line, int* user_number);
