// The two device scripts the reader asks: whether the reader is switched off, and whether a card
// is known. Each is started with its output on a pipe, given 100 ms, and judged by the first line
// it prints; one that has not answered and ended by its deadline is killed and gives no answer.
#pragma once

// The scripts are DeviceFiles().control_script, run as "<script> CHECK", and
// DeviceFiles().check_card_script, run as "<script> \"<card code>\"".

// 1 when RFIDControl.sh's first line begins with "DISABLE"; 0 for anything else, no output, a
// script killed at its deadline, or one that cannot be started.
int IsReaderDisabled();

// Asks CheckCard.sh about card_code. Returns 1 for an accepted card and may then set *user_number;
// 0 for a refused card, no output, a script killed at its deadline, or one that cannot be started.
// Null arguments give 0.
int CheckCard(const char* card_code, int* user_number);

// How the first output lines are judged, without running anything.
int ParseControlAnswer(const char* line);
int ParseCheckCardAnswer(const char* line, int* user_number);
