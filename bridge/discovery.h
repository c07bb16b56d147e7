// Home Assistant MQTT discovery: the retained config messages that make each station one device
// with an event entity for card swipes, a button that opens the door, a sensor with the last
// accepted user and a connectivity binary sensor, all tied to the availability topics.
#pragma once

#include <string>
#include <vector>

struct DiscoveryMessage {
  std::string topic;
  std::string payload;  // retained; empty removes the config
};

// The messages for one station. prefix is the bridge's topic prefix, ha_prefix the discovery
// prefix ("homeassistant").
std::vector<DiscoveryMessage> DiscoveryMessages(const std::string& ha_prefix,
                                                const std::string& prefix,
                                                const std::string& station);
