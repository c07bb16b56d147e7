/*
 * Tests DiscoveryMessages, which for a discovery prefix, the bridge's base topic and a station
 * name yields one device configuration. Its topic sits under the prefix, and its JSON payload
 * lists card, open, last_user and status components. The first test pins the payload byte for
 * byte. The second parses it with cJSON and checks that the set of topics it names is exactly the
 * set the bridge uses, so a component pointing at a wrong topic fails.
 */
#include "discovery.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Every string under a key that names a topic ("state_topic", "topic", ...), at any depth.
void CollectTopics(const cJSON* item, std::set<std::string>* topics) {
  // Walks the cJSON tree through its child and next links; array elements carry no key, so
  // child->string is null and the key is taken as empty.
  for (const cJSON* child = item->child; child; child = child->next) {
    std::string key = child->string ? child->string : "";
    // Matches any key ending in "topic", such as "state_topic" and "command_topic" as well as
    // "topic" itself; keys shorter than five characters cannot match.
    bool topic_key = key.size() >= 5 && key.compare(key.size() - 5, 5, "topic") == 0;
    if (topic_key && cJSON_IsString(child)) topics->insert(child->valuestring);
    // Recurses into every child whether or not it matched, since topics also sit inside nested
    // arrays and objects such as availability.
    CollectTopics(child, topics);
  }
}

TEST(Discovery, OneDeviceConfigPerStation) {
  std::vector<DiscoveryMessage> messages = DiscoveryMessages("homeassistant", "doorstation", "A");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].topic, "homeassistant/device/doorstation_A/config");
  EXPECT_EQ(
      messages[0].payload,
      R"({"dev":{"ids":["doorstation_A"],"name":"Door station A",)"
      R"("mf":"Door station bridge","mdl":"Door station with card reader"},)"
      R"("o":{"name":"doorstation-mqtt"},)"
      R"("availability":[{"topic":"doorstation/bridge/status"},)"
      R"({"topic":"doorstation/A/status"}],"availability_mode":"all",)"
      R"("cmps":{)"
      R"("card":{"p":"event","name":"Card","unique_id":"doorstation_A_card",)"
      R"("event_types":["accepted","refused"],"state_topic":"doorstation/A/card","qos":1},)"
      R"("open":{"p":"button","name":"Open door","unique_id":"doorstation_A_open",)"
      R"("command_topic":"doorstation/A/open","payload_press":"{\"id\":\"home-assistant\"}"},)"
      R"("last_user":{"p":"sensor","name":"Last user","unique_id":"doorstation_A_last_user",)"
      R"("state_topic":"doorstation/A/last_user"},)"
      R"("status":{"p":"binary_sensor","name":"Connection","unique_id":"doorstation_A_status",)"
      R"("device_class":"connectivity","entity_category":"diagnostic",)"
      R"("state_topic":"doorstation/A/status","payload_on":"online","payload_off":"offline",)"
      R"("availability":[{"topic":"doorstation/bridge/status"}]}}})");
}

// The config names only topics the bridge publishes or listens on, also under a prefix with
// levels of its own, which the object id cannot hold.
TEST(Discovery, NamesOnlyTheBridgesTopics) {
  std::vector<DiscoveryMessage> messages = DiscoveryMessages("ha", "building/doors", "east-1");
  ASSERT_EQ(messages.size(), 1u);
  // The slash in the base topic becomes an underscore in the object id, giving
  // building_doors_east-1, while the topics keep building/doors as two levels.
  EXPECT_EQ(messages[0].topic, "ha/device/building_doors_east-1/config");
  cJSON* config = cJSON_Parse(messages[0].payload.c_str());
  ASSERT_NE(config, nullptr);
  std::set<std::string> topics;
  CollectTopics(config, &topics);
  // Frees the parsed tree once its topics have been copied into the set.
  cJSON_Delete(config);
  const std::set<std::string> used = {
      "building/doors/bridge/status", "building/doors/east-1/status",
      "building/doors/east-1/card",   "building/doors/east-1/last_user",
      "building/doors/east-1/open",
  };
  EXPECT_EQ(topics, used);
}

}  // namespace
