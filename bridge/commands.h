// The payloads of the command topics: PREFIX/NAME/cards carries JSON commands, PREFIX/NAME/open
// any payload; every command is answered on PREFIX/NAME/result. Every field is checked here,
// before anything reaches a station.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CardEntry {
  uint16_t user;  // 0..9999
  uint16_t site;
  uint16_t card;
};

enum class CardCommandKind { kSet, kClear, kSync };

struct CardCommand {
  CardCommandKind kind = CardCommandKind::kSet;
  std::string id = "null";         // the "id" member as sent, as JSON text; "null" when absent
  CardEntry entry = {};            // kSet
  std::vector<CardEntry> entries;  // kSync: the whole list, in order
};

// Parses and checks one payload of the cards topic. False with the error for the result; the id
// is filled in whenever the payload had one, so that the error can carry it.
bool ParseCardCommand(const char* payload, size_t size, CardCommand* command, std::string* error);

// The id of an open command: the "id" member when the payload is a JSON object with one, else
// "null" (any payload opens the door).
std::string OpenCommandId(const char* payload, size_t size);

// {"id":ID,"ok":true} or {"id":ID,"ok":false,"error":"..."}; id is JSON text.
std::string ResultJson(const std::string& id, bool ok, const std::string& error);
// A sync's progress, without id or ok: {"sync":{"done":N,"total":M}}.
std::string SyncProgressJson(size_t done, size_t total);
