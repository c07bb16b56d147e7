// Bytes as text for test assertions and failure messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "7E 04 00 04 FB FF": two upper-case digits a byte, blanks between.
std::string HexDump(const std::vector<uint8_t>& bytes);

// The line rfidd's log writes for received bytes, without its line end: "[0]=0x7E, [1]=0x04, ".
std::string LogDumpLine(const std::vector<uint8_t>& bytes);
