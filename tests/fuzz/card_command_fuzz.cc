// Payloads of the cards and open topics: any bytes are judged without harm, an accepted command
// holds only values a station can store, and every id and result is JSON again.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "fuzz_check.h"

namespace {

// The text parses as one JSON value; the parsed value is returned (caller deletes).
cJSON* ParsedJson(const std::string& text) {
  const char* end = nullptr;
  cJSON* value = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, false);
  FUZZ_CHECK(value != nullptr);
  FUZZ_CHECK(end == text.data() + text.size());
  return value;
}

std::string EntryJson(const CardEntry& entry) {
  return "{\"user\":" + std::to_string(entry.user) + ",\"site\":" + std::to_string(entry.site) +
         ",\"card\":" + std::to_string(entry.card) + "}";
}

// The command written out again, as a client would send it.
std::string CommandJson(const CardCommand& command) {
  std::string text = "{\"id\":" + command.id + ",";
  if (command.kind == CardCommandKind::kClear) return text + "\"clear\":true}";
  if (command.kind == CardCommandKind::kSet)
    return text + "\"set\":" + EntryJson(command.entry) + "}";
  text += "\"sync\":[";
  for (size_t i = 0; i < command.entries.size(); ++i) {
    if (i) text += ",";
    text += EntryJson(command.entries[i]);
  }
  return text + "]}";
}

bool SameEntry(const CardEntry& a, const CardEntry& b) {
  return a.user == b.user && a.site == b.site && a.card == b.card;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, with no NUL after it, so any read past it is caught.
  char* payload = static_cast<char*>(malloc(size ? size : 1));
  if (size) memcpy(payload, data, size);

  CardCommand command;
  std::string error;
  bool ok = ParseCardCommand(payload, size, &command, &error);
  cJSON_Delete(ParsedJson(command.id));
  FUZZ_CHECK(ok == error.empty());

  std::string open_id = OpenCommandId(payload, size);
  cJSON_Delete(ParsedJson(open_id));
  free(payload);

  // The result carries the id and the error as they are.
  cJSON* result = ParsedJson(ResultJson(command.id, ok, error));
  FUZZ_CHECK(cJSON_IsBool(cJSON_GetObjectItemCaseSensitive(result, "ok")));
  char* id_again = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(result, "id"));
  FUZZ_CHECK(id_again && command.id == id_again);
  cJSON_free(id_again);
  if (!ok) {
    const cJSON* text = cJSON_GetObjectItemCaseSensitive(result, "error");
    FUZZ_CHECK(cJSON_IsString(text) && error == text->valuestring);
  }
  cJSON_Delete(result);
  if (!ok) return 0;

  // An accepted command: the open topic finds the same id, every value fits the station's table
  // and the command written out again parses to the same.
  FUZZ_CHECK(open_id == command.id);
  FUZZ_CHECK(command.kind == CardCommandKind::kSync || command.entries.empty());
  FUZZ_CHECK(command.entries.size() <= 10000);
  std::vector<bool> user_seen(10000, false);
  for (const CardEntry& entry : command.entries) {
    FUZZ_CHECK(entry.user <= 9999 && !user_seen[entry.user]);
    user_seen[entry.user] = true;
  }
  if (command.kind == CardCommandKind::kSet) FUZZ_CHECK(command.entry.user <= 9999);

  std::string again = CommandJson(command);
  if (again.size() > (1 << 20)) return 0;  // numbers spelt shorter in the input, near the limit
  CardCommand reparsed;
  FUZZ_CHECK(ParseCardCommand(again.data(), again.size(), &reparsed, &error));
  FUZZ_CHECK(reparsed.kind == command.kind && reparsed.id == command.id);
  FUZZ_CHECK(reparsed.entries.size() == command.entries.size());
  for (size_t i = 0; i < command.entries.size(); ++i) {
    FUZZ_CHECK(SameEntry(reparsed.entries[i], command.entries[i]));
  }
  if (command.kind == CardCommandKind::kSet) FUZZ_CHECK(SameEntry(reparsed.entry, command.entry));
  return 0;
}
