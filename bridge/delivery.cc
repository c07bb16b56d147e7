#include "delivery.h"

#include <cstdio>
#include <deque>
#include <unordered_map>

#include "clock.h"
#include "event_format.h"
#include "mqtt_link.h"

namespace {

// Enough to keep a link busy, small enough that a reconnect resends little.
constexpr size_t kWindow = 200;
// An acknowledgement this late on a live connection is taken as lost with the message.
constexpr int64_t kOverdueMs = 60000;

struct InFlight {
  JournalEvent event;
  int64_t handed_at_ms;
};

std::string topic_prefix = "doorstation";
std::deque<JournalEvent> waiting;
std::unordered_map<int, InFlight> in_flight;
bool connected = false;
int64_t connected_since_ms = 0;

// False when the library did not take it.
bool HandOver(const JournalEvent& event, int64_t now_ms) {
  int mid = MqttPublish(StationTopic(event.station, "card"), EventJson(event), false);
  if (mid < 0) return false;
  in_flight[mid] = {event, now_ms};
  if (event.accepted) {
    // The last accepted user, kept by the broker for whoever looks later; not journalled.
    MqttPublish(StationTopic(event.station, "last_user"), std::to_string(event.user), true);
  }
  return true;
}

void Fill(int64_t now_ms) {
  // A refused one stays first in line for the next try.
  while (connected && in_flight.size() < kWindow && !waiting.empty() &&
         HandOver(waiting.front(), now_ms)) {
    waiting.pop_front();
  }
}

}  // namespace

void SetTopicPrefix(const std::string& prefix) {
  topic_prefix = prefix;
}

std::string StationTopic(const std::string& station, const char* leaf) {
  return topic_prefix + "/" + station + "/" + leaf;
}

void QueueDelivery(const JournalEvent& event) {
  waiting.push_back(event);
  Fill(MonotonicMs());
}

void DeliveryConnected(bool now_connected, int64_t now_ms) {
  connected = now_connected;
  // Messages already handed over stay with the library, which sends them again on the new
  // connection; only the waiting ones are handed over now.
  if (connected) {
    connected_since_ms = now_ms;
    Fill(now_ms);
  }
}

void DeliveryAcknowledged(int mid, bool accepted, const std::string& reason) {
  auto it = in_flight.find(mid);
  if (it == in_flight.end()) return;  // a status, result or last-user message
  JournalEvent event = std::move(it->second.event);
  in_flight.erase(it);
  if (!accepted) {
    printf("broker: refused event %lld of station %s: %s; kept in the journal\n",
           static_cast<long long>(event.id), event.station.c_str(), reason.c_str());
    return;
  }
  if (!JournalMarkDelivered(event.id)) {
    // Sent again after a restart, with the same id: a duplicate, never a loss.
    printf("journal: cannot mark event %lld delivered: %s\n", static_cast<long long>(event.id),
           JournalError());
  }
  Fill(MonotonicMs());
}

void DeliverySweep(int64_t now_ms) {
  if (!connected || now_ms - connected_since_ms < kOverdueMs) return;
  std::vector<int> overdue;
  for (const auto& [mid, entry] : in_flight) {
    if (now_ms - entry.handed_at_ms > kOverdueMs) overdue.push_back(mid);
  }
  for (int mid : overdue) {
    JournalEvent event = std::move(in_flight[mid].event);
    in_flight.erase(mid);
    printf("broker: no acknowledgement for event %lld of station %s; sending it again\n",
           static_cast<long long>(event.id), event.station.c_str());
    if (!HandOver(event, now_ms)) waiting.push_front(std::move(event));
  }
}
