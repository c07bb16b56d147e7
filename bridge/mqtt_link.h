// The bridge's one connection to the broker, through libmosquitto's own network thread: it
// reconnects by itself (backing off from 1 s to 30 s), keeps the bridge's will, and subscribes to
// the command topics without their retained messages. What happens on that thread reaches the
// bridge's loop as entries of an inbox, with a descriptor that turns readable when one is there;
// publishing is safe from the loop's thread.
#pragma once

#include <string>
#include <vector>

#include "options.h"

struct MqttEvent {
  enum Kind { kConnected, kDisconnected, kPublished, kMessage } kind;
  int mid = 0;            // kPublished: the message id publish returned
  bool accepted = true;   // kPublished: false when the broker's PUBACK refused it
  std::string topic;      // kMessage
  std::string payload;    // kMessage
  bool retained = false;  // kMessage: the broker delivered it from its retained store
  std::string reason;     // kDisconnected, refused kPublished: why, for the log
};

// Sets the client up and starts connecting in the background. False with the reason in error
// when the settings are refused (TLS files, for instance); a broker that cannot be reached is
// not an error: the thread keeps trying.
bool StartMqtt(const BridgeOptions& options, std::string* error);
// Publishes the bridge's "offline", waits up to wait_ms for the outstanding acknowledgements,
// disconnects and ends the network thread.
void StopMqtt(int wait_ms);

// Readable while the inbox holds entries; TakeMqttEvents empties it.
int MqttWakeFd();
void TakeMqttEvents(std::vector<MqttEvent>* events);

// QoS 1. Returns the message id, or -1 while the broker is not connected or when the library
// refused it (the reason is logged).
int MqttPublish(const std::string& topic, const std::string& payload, bool retain);
