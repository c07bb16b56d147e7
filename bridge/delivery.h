// Getting journalled events to the broker: in journal order, QoS 1, at most a window of them
// unacknowledged at a time, each marked delivered in the journal on its PUBACK. While the broker
// is away the events wait here (and in the journal); they go out in order once it is back.
#pragma once

#include <cstdint>
#include <string>

#include "journal.h"

// Queues a journalled event for delivery, after every event queued before it.
void QueueDelivery(const JournalEvent& event);
// The broker connection came or went.
void DeliveryConnected(bool connected, int64_t now_ms);
// A PUBACK (or a refusal) for message id mid.
void DeliveryAcknowledged(int mid, bool accepted, const std::string& reason);
// Hands a message over again when its acknowledgement is long overdue on a live connection.
void DeliverySweep(int64_t now_ms);

// Topics of a station under the bridge's prefix.
void SetTopicPrefix(const std::string& prefix);
std::string StationTopic(const std::string& station, const char* leaf);
