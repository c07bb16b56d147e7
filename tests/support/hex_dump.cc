/*
 * Renders byte vectors as text for test messages, either as spaced hex pairs or as indexed log
 * entries.
 */
#include "hex_dump.h"

#include <cstdio>

std::string HexDump(const std::vector<uint8_t>& bytes) {
  std::string text;
  char part[4];
  for (uint8_t b : bytes) {
    // The blank goes before every byte but the first, so {0x7E, 0x04} gives "7E 04".
    snprintf(part, sizeof part, text.empty() ? "%02X" : " %02X", b);
    text += part;
  }
  return text;
}

std::string LogDumpLine(const std::vector<uint8_t>& bytes) {
  std::string line;
  char entry[32];
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(entry, sizeof entry, "[%zu]=0x%02X, ", i, bytes[i]);
    line += entry;
  }
  return line;
}
