#include "card_scripts.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_files.h"
#include "script_run.h"

namespace {

// The scripts get 100 ms before their answer is read.
constexpr useconds_t kScriptGrace = 100000;

// Runs cmd and reads the first line of its output into line (size bytes with the zero byte);
// line is empty when the script printed nothing or was killed at its deadline. False when the
// script could not be started.
bool FirstLineOf(const char* cmd, char* line, int size) {
  ScriptRun run;
  if (!StartScript(cmd, true, kScriptDeadlineMs, &run)) return false;
  usleep(kScriptGrace);
  ReadFirstLine(&run, line, size);
  if (FinishScript(&run) != kScriptEnded) line[0] = 0;
  return true;
}

}  // namespace

int ParseControlAnswer(const char* line) {
  if (strlen(line) <= 1) return 0;
  if (strncmp(line, "ENABLE", 6) == 0) return 0;
  if (strncmp(line, "DISABLE", 7) == 0) return 1;
  return 0;
}

int ParseCheckCardAnswer(const char* line, int* user_number) {
  if (strlen(line) <= 1) return 0;
  if (strncmp(line, "Error", 5) == 0) return 0;
  if (strncmp(line, "OK", 2) == 0) {
    *user_number = 1;
    return 1;
  }
  // The first ':'-separated token, leading colons skipped, read as a decimal number the way
  // atoi does; strtol keeps an out-of-range number defined.
  const char* token = line + strspn(line, ":");
  if (*token != 0) *user_number = static_cast<int>(strtol(token, nullptr, 10));
  return 1;
}

int IsReaderDisabled() {
  char cmd[kDevicePathSize + 16];
  snprintf(cmd, sizeof cmd, "%s CHECK", DeviceFiles().control_script);
  char line[128];
  if (!FirstLineOf(cmd, line, sizeof line)) return 0;
  return ParseControlAnswer(line);
}

int CheckCard(const char* card_code, int* user_number) {
  if (card_code == nullptr || user_number == nullptr) return 0;
  char cmd[kDevicePathSize + 64];
  snprintf(cmd, sizeof cmd, "%s \"%s\"", DeviceFiles().check_card_script, card_code);
  char line[256];
  if (!FirstLineOf(cmd, line, sizeof line)) return 0;
  return ParseCheckCardAnswer(line, user_number);
}
