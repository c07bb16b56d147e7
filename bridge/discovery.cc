#include "discovery.h"

#include <cjson/cJSON.h>

namespace {

// Home Assistant's object ids allow [a-zA-Z0-9_-] only; a prefix may hold more (a "/" above
// all), so everything else becomes "_".
std::string ObjectIdPart(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
    if (!allowed) c = '_';
  }
  return out;
}

void AddAvailability(cJSON* config, const std::string& topic) {
  cJSON* list = cJSON_GetObjectItemCaseSensitive(config, "availability");
  if (!list) list = cJSON_AddArrayToObject(config, "availability");
  cJSON* entry = cJSON_CreateObject();
  cJSON_AddStringToObject(entry, "topic", topic.c_str());
  cJSON_AddItemToArray(list, entry);
}

cJSON* AddComponent(cJSON* components, const char* key, const char* platform,
                    const std::string& object_id, const char* name) {
  cJSON* component = cJSON_AddObjectToObject(components, key);
  cJSON_AddStringToObject(component, "p", platform);
  cJSON_AddStringToObject(component, "name", name);
  cJSON_AddStringToObject(component, "unique_id", (object_id + "_" + key).c_str());
  return component;
}

}  // namespace

// One retained device-based config per station: the device, the origin and the availability
// are said once, and the four entities follow under "cmps".
std::vector<DiscoveryMessage> DiscoveryMessages(const std::string& ha_prefix,
                                                const std::string& prefix,
                                                const std::string& station) {
  // The bridge's prefix is part of every id, so two bridges on one broker never share one.
  const std::string object_id = ObjectIdPart(prefix) + "_" + station;
  const std::string base = prefix + "/" + station + "/";
  const std::string bridge_status = prefix + "/bridge/status";

  cJSON* config = cJSON_CreateObject();
  cJSON* device = cJSON_AddObjectToObject(config, "dev");
  cJSON* ids = cJSON_AddArrayToObject(device, "ids");
  cJSON_AddItemToArray(ids, cJSON_CreateString(object_id.c_str()));
  cJSON_AddStringToObject(device, "name", ("Door station " + station).c_str());
  cJSON_AddStringToObject(device, "mf", "Door station bridge");
  cJSON_AddStringToObject(device, "mdl", "Door station with card reader");
  cJSON* origin = cJSON_AddObjectToObject(config, "o");
  cJSON_AddStringToObject(origin, "name", "doorstation-mqtt");
  // Shared by the entities: usable only while the bridge runs and reaches the station.
  AddAvailability(config, bridge_status);
  AddAvailability(config, base + "status");
  cJSON_AddStringToObject(config, "availability_mode", "all");

  cJSON* components = cJSON_AddObjectToObject(config, "cmps");

  // The card message carries "event_type" itself; its other members become the event's
  // attributes. QoS 1 as the bridge publishes it, so that no swipe is dropped on the way.
  cJSON* card = AddComponent(components, "card", "event", object_id, "Card");
  cJSON* types = cJSON_AddArrayToObject(card, "event_types");
  cJSON_AddItemToArray(types, cJSON_CreateString("accepted"));
  cJSON_AddItemToArray(types, cJSON_CreateString("refused"));
  cJSON_AddStringToObject(card, "state_topic", (base + "card").c_str());
  cJSON_AddNumberToObject(card, "qos", 1);

  // Any payload opens the door; a JSON object with an id makes the result name its sender.
  cJSON* open = AddComponent(components, "open", "button", object_id, "Open door");
  cJSON_AddStringToObject(open, "command_topic", (base + "open").c_str());
  cJSON_AddStringToObject(open, "payload_press", "{\"id\":\"home-assistant\"}");

  cJSON* last_user = AddComponent(components, "last_user", "sensor", object_id, "Last user");
  cJSON_AddStringToObject(last_user, "state_topic", (base + "last_user").c_str());

  // The link itself must show "offline" while the station is away, so it depends on the
  // bridge alone and overrides the shared availability.
  cJSON* status = AddComponent(components, "status", "binary_sensor", object_id, "Connection");
  cJSON_AddStringToObject(status, "device_class", "connectivity");
  cJSON_AddStringToObject(status, "entity_category", "diagnostic");
  cJSON_AddStringToObject(status, "state_topic", (base + "status").c_str());
  cJSON_AddStringToObject(status, "payload_on", "online");
  cJSON_AddStringToObject(status, "payload_off", "offline");
  AddAvailability(status, bridge_status);

  char* printed = cJSON_PrintUnformatted(config);
  std::vector<DiscoveryMessage> messages;
  messages.push_back({ha_prefix + "/device/" + object_id + "/config", printed ? printed : ""});
  cJSON_free(printed);
  cJSON_Delete(config);
  return messages;
}
