#include "commands.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// A payload larger than this is refused unread: a full table's sync is well under half of it.
constexpr size_t kMaxPayload = 1 << 20;
// The station's table holds this many users, so a longer sync list can never be stored.
constexpr size_t kMaxSyncEntries = 10000;
constexpr int kMaxUser = 9999;
// Member names in error texts are cut to this many characters.
constexpr size_t kMaxNameInError = 32;

struct JsonDeleter {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct PrintedJson {
  char* text;
  explicit PrintedJson(char* printed) : text(printed) {}
  ~PrintedJson() { cJSON_free(text); }
  PrintedJson(const PrintedJson&) = delete;
  PrintedJson& operator=(const PrintedJson&) = delete;
};

// Parses the whole buffer as one JSON value: anything but white space after it (also a NUL
// byte) makes it no JSON, where cJSON alone would stop at the value's end. It parses a
// NUL-terminated copy: cJSON releases before 1.7.18 read past the given length on a string that
// ends in a backslash, and the device's root may hold such a release.
JsonPtr ParseWhole(const char* payload, size_t size) {
  if (size == 0 || size > kMaxPayload) return nullptr;
  const std::string text(payload, size);
  const char* end = nullptr;
  JsonPtr root(cJSON_ParseWithLengthOpts(text.c_str(), size, &end, false));
  if (!root) return nullptr;
  for (const char* p = end; p < text.c_str() + size; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return nullptr;
  }
  return root;
}

std::string Print(const cJSON* item) {
  PrintedJson printed(cJSON_PrintUnformatted(item));
  return printed.text ? std::string(printed.text) : std::string("null");
}

// A member name as it may appear in an error: printable ASCII only, cut when long, so that a
// hostile name can neither flood nor garble the result message.
std::string QuotedName(const char* name) {
  std::string out = "\"";
  size_t n = 0;
  for (const char* p = name; *p && n < kMaxNameInError; ++p, ++n) {
    unsigned char c = static_cast<unsigned char>(*p);
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  if (strlen(name) > kMaxNameInError) out += "...";
  return out + "\"";
}

std::string NumberText(double value) {
  char text[40];
  if (value == std::floor(value) && std::fabs(value) < 1e15) {
    snprintf(text, sizeof text, "%.0f", value);
  } else {
    snprintf(text, sizeof text, "%.15g", value);
  }
  return text;
}

// One member of a card entry: a JSON number that is a whole number within 0..max. JSON has no
// integer type, so 1e3 and 9999.0 count as the whole numbers they are.
bool CheckField(const cJSON* item, const std::string& path, int max, uint16_t* value,
                std::string* error) {
  if (!cJSON_IsNumber(item)) {
    *error = path + ": not a number";
    return false;
  }
  double number = item->valuedouble;
  if (!std::isfinite(number)) {
    *error = path + ": number out of range";
    return false;
  }
  if (number != std::floor(number)) {
    *error = path + ": " + NumberText(number) + " is not an integer";
    return false;
  }
  if (number < 0) {
    *error = path + ": " + NumberText(number) + " is below 0";
    return false;
  }
  if (number > max) {
    *error = path + ": " + NumberText(number) + " is above " + std::to_string(max);
    return false;
  }
  *value = static_cast<uint16_t>(number);
  return true;
}

// {"user":U,"site":S,"card":C}: all three, each once, and nothing else, so that a misspelt
// member is reported instead of silently dropped.
bool ParseEntry(const cJSON* item, const std::string& path, CardEntry* entry, std::string* error) {
  if (!cJSON_IsObject(item)) {
    *error = path + ": not an object";
    return false;
  }
  static const char* const kNames[3] = {"user", "site", "card"};
  static const int kMax[3] = {kMaxUser, 0xFFFF, 0xFFFF};
  uint16_t* fields[3] = {&entry->user, &entry->site, &entry->card};
  bool seen[3] = {false, false, false};
  for (const cJSON* member = item->child; member; member = member->next) {
    int which = 0;
    while (which < 3 && strcmp(member->string, kNames[which]) != 0) ++which;
    if (which == 3) {
      *error = path + ": unknown member " + QuotedName(member->string);
      return false;
    }
    std::string field_path = path + "." + kNames[which];
    if (seen[which]) {
      *error = field_path + ": given twice";
      return false;
    }
    seen[which] = true;
    if (!CheckField(member, field_path, kMax[which], fields[which], error)) return false;
  }
  for (int which = 0; which < 3; ++which) {
    if (!seen[which]) {
      *error = path + "." + kNames[which] + ": missing";
      return false;
    }
  }
  return true;
}

// The whole list is checked before anything is stored, since the sync starts by clearing the
// table. A user listed twice is refused: the later entry would silently win.
bool ParseSync(const cJSON* item, std::vector<CardEntry>* entries, std::string* error) {
  if (!cJSON_IsArray(item)) {
    *error = "sync: not an array";
    return false;
  }
  size_t count = static_cast<size_t>(cJSON_GetArraySize(item));
  if (count > kMaxSyncEntries) {
    *error =
        "sync: " + std::to_string(count) + " entries, at most " + std::to_string(kMaxSyncEntries);
    return false;
  }
  entries->clear();
  entries->reserve(count);
  std::vector<int> index_of_user(kMaxUser + 1, -1);
  int index = 0;
  for (const cJSON* member = item->child; member; member = member->next, ++index) {
    std::string path = "sync[" + std::to_string(index) + "]";
    CardEntry entry = {};
    if (!ParseEntry(member, path, &entry, error)) return false;
    if (index_of_user[entry.user] >= 0) {
      *error = path + ".user: " + std::to_string(entry.user) + " is also in sync[" +
               std::to_string(index_of_user[entry.user]) + "]";
      return false;
    }
    index_of_user[entry.user] = index;
    entries->push_back(entry);
  }
  return true;
}

}  // namespace

bool ParseCardCommand(const char* payload, size_t size, CardCommand* command, std::string* error) {
  *command = CardCommand();
  if (size > kMaxPayload) {
    *error = "payload larger than " + std::to_string(kMaxPayload) + " bytes";
    return false;
  }
  JsonPtr root = ParseWhole(payload, size);
  if (!root) {
    *error = "not JSON";
    return false;
  }
  if (!cJSON_IsObject(root.get())) {
    *error = "not a JSON object";
    return false;
  }

  // One pass over the members first, so that the id is known whatever error follows and
  // wherever it stands.
  const cJSON* id = nullptr;
  const cJSON* found = nullptr;  // the command's member
  const char* unknown = nullptr;
  bool id_twice = false;
  int commands = 0;
  for (const cJSON* member = root->child; member; member = member->next) {
    const char* name = member->string;
    if (strcmp(name, "id") == 0) {
      id_twice = id_twice || id;
      if (!id) id = member;
    } else if (strcmp(name, "set") == 0 || strcmp(name, "clear") == 0 ||
               strcmp(name, "sync") == 0) {
      ++commands;
      found = member;
    } else if (!unknown) {
      unknown = name;
    }
  }
  if (id) command->id = Print(id);
  if (id_twice) {
    *error = "id: given twice";
    return false;
  }
  if (unknown) {
    *error = "unknown member " + QuotedName(unknown);
    return false;
  }
  if (commands == 0) {
    *error = "no command: one of set, clear, sync expected";
    return false;
  }
  if (commands > 1) {
    *error = "several commands: only one of set, clear, sync expected";
    return false;
  }

  if (strcmp(found->string, "set") == 0) {
    command->kind = CardCommandKind::kSet;
    return ParseEntry(found, "set", &command->entry, error);
  }
  if (strcmp(found->string, "clear") == 0) {
    command->kind = CardCommandKind::kClear;
    if (!cJSON_IsTrue(found)) {
      *error = "clear: must be true";
      return false;
    }
    return true;
  }
  command->kind = CardCommandKind::kSync;
  return ParseSync(found, &command->entries, error);
}

std::string OpenCommandId(const char* payload, size_t size) {
  JsonPtr root = ParseWhole(payload, size);
  if (!root || !cJSON_IsObject(root.get())) return "null";
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(root.get(), "id");
  return id ? Print(id) : std::string("null");
}

std::string ResultJson(const std::string& id, bool ok, const std::string& error) {
  JsonPtr result(cJSON_CreateObject());
  // The id is JSON text already, re-serialised by the parser; it goes in as it is.
  cJSON_AddRawToObject(result.get(), "id", id.empty() ? "null" : id.c_str());
  cJSON_AddBoolToObject(result.get(), "ok", ok);
  if (!ok) cJSON_AddStringToObject(result.get(), "error", error.c_str());
  return Print(result.get());
}

std::string SyncProgressJson(size_t done, size_t total) {
  JsonPtr progress(cJSON_CreateObject());
  cJSON* sync = cJSON_AddObjectToObject(progress.get(), "sync");
  cJSON_AddNumberToObject(sync, "done", static_cast<double>(done));
  cJSON_AddNumberToObject(sync, "total", static_cast<double>(total));
  return Print(progress.get());
}
