// The judgement of the device scripts' first output lines, on any text.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "card_scripts.h"
#include "fuzz_check.h"

namespace {

constexpr int kUntouched = -123456;

// True when text is, after white space, an optional sign and one to nine digits: a number
// atoi reads without overflow.
bool SmallNumberAhead(const char* text) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  if (*text == '+' || *text == '-') ++text;
  int digits = 0;
  while (isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  return digits >= 1 && digits <= 9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parsers get what fgets gives: a NUL-terminated line.
  char* line = static_cast<char*>(malloc(size + 1));
  memcpy(line, data, size);
  line[size] = 0;
  const size_t len = strlen(line);

  const int disabled = ParseControlAnswer(line);
  FUZZ_CHECK(disabled == (strncmp(line, "DISABLE", 7) == 0 ? 1 : 0));

  int user = kUntouched;
  const int accepted = ParseCheckCardAnswer(line, &user);
  const bool refused = len <= 1 || strncmp(line, "Error", 5) == 0;
  FUZZ_CHECK(accepted == (refused ? 0 : 1));
  if (refused) {
    FUZZ_CHECK(user == kUntouched);
  } else if (strncmp(line, "OK", 2) == 0) {
    FUZZ_CHECK(user == 1);
  } else {
    // The first ':'-separated token decides; a line of colons leaves the number alone.
    const char* token = line + strspn(line, ":");
    if (*token == 0) {
      FUZZ_CHECK(user == kUntouched);
    } else if (SmallNumberAhead(token)) {
      FUZZ_CHECK(user == atoi(token));
    } else if (!isdigit(static_cast<unsigned char>(token[strspn(token, " \t\n\v\f\r+-")]))) {
      FUZZ_CHECK(user == 0);
    }
  }
  free(line);
  return 0;
}
