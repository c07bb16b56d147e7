#include "mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

struct mosquitto* client = nullptr;
std::string prefix;
std::string ha_status_topic;  // empty without discovery
int wake_fd = -1;
std::mutex inbox_mutex;
std::vector<MqttEvent> inbox;  // guarded by inbox_mutex
std::atomic<int> unacknowledged{0};
// Set on the network thread; publishing while it is down only fills the library's queue with
// statuses that are sent again on the next connection anyway.
std::atomic<bool> connected{false};
bool library_ready = false;

void Post(MqttEvent event) {
  {
    std::lock_guard<std::mutex> lock(inbox_mutex);
    inbox.push_back(std::move(event));
  }
  uint64_t one = 1;
  // A full counter still leaves the descriptor readable, which is all the loop needs.
  ssize_t ignored = write(wake_fd, &one, sizeof one);
  (void)ignored;
}

std::string StatusTopic() {
  return prefix + "/bridge/status";
}

// Runs on the network thread: the subscriptions are made again on every connection.
void OnConnect(struct mosquitto* m, void*, int rc, int, const mosquitto_property*) {
  if (rc != 0) {
    MqttEvent e;
    e.kind = MqttEvent::kDisconnected;
    e.reason = mosquitto_reason_string(rc);
    Post(std::move(e));
    return;
  }
  // Retained commands are never acted on: the broker is asked not to send them, and a message
  // that still comes flagged retained is dropped by the loop.
  for (const char* command : {"open", "cards"}) {
    std::string topic = prefix + "/+/" + command;
    mosquitto_subscribe_v5(m, nullptr, topic.c_str(), 1, MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr);
  }
  // Home Assistant's birth message: its configs are sent again whenever it starts.
  if (!ha_status_topic.empty()) mosquitto_subscribe(m, nullptr, ha_status_topic.c_str(), 1);
  connected.store(true);
  MqttEvent e;
  e.kind = MqttEvent::kConnected;
  Post(std::move(e));
}

void OnDisconnect(struct mosquitto*, void*, int rc, const mosquitto_property*) {
  connected.store(false);
  MqttEvent e;
  e.kind = MqttEvent::kDisconnected;
  e.reason = rc == 0 ? "disconnected" : mosquitto_strerror(rc);
  if (rc == MOSQ_ERR_CONN_LOST) e.reason = "connection lost";
  Post(std::move(e));
}

void OnPublish(struct mosquitto*, void*, int mid, int reason_code, const mosquitto_property*) {
  unacknowledged.fetch_sub(1);
  MqttEvent e;
  e.kind = MqttEvent::kPublished;
  e.mid = mid;
  // Reason codes from 0x80 on are refusals (not authorised, quota exceeded, ...).
  e.accepted = reason_code < 0x80;
  if (!e.accepted) e.reason = mosquitto_reason_string(reason_code);
  Post(std::move(e));
}

void OnMessage(struct mosquitto*, void*, const struct mosquitto_message* m,
               const mosquitto_property*) {
  MqttEvent e;
  e.kind = MqttEvent::kMessage;
  e.topic = m->topic;
  e.payload.assign(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
  e.retained = m->retain;
  Post(std::move(e));
}

const char* OrNull(const std::string& s) {
  return s.empty() ? nullptr : s.c_str();
}

}  // namespace

bool StartMqtt(const BridgeOptions& options, std::string* error) {
  prefix = options.prefix;
  if (options.ha_discovery) ha_status_topic = options.ha_prefix + "/status";
  wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    *error = "cannot make an event descriptor";
    return false;
  }
  mosquitto_lib_init();
  library_ready = true;
  std::string id = options.client_id;
  if (id.empty()) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    id = std::string("doorstation-mqtt-") + host;
  }
  client = mosquitto_new(id.c_str(), true, nullptr);
  if (client == nullptr) {
    *error = "cannot make the MQTT client";
    return false;
  }
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_v5_callback_set(client, OnConnect);
  mosquitto_disconnect_v5_callback_set(client, OnDisconnect);
  mosquitto_publish_v5_callback_set(client, OnPublish);
  mosquitto_message_v5_callback_set(client, OnMessage);
  mosquitto_reconnect_delay_set(client, 1, 30, true);
  std::string will = StatusTopic();
  int rc = mosquitto_will_set(client, will.c_str(), 7, "offline", 1, true);
  if (rc == MOSQ_ERR_SUCCESS && !options.username.empty()) {
    rc = mosquitto_username_pw_set(client, options.username.c_str(), OrNull(options.password));
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = mosquitto_strerror(rc);
    return false;
  }
  if (options.tls) {
    // Without a CA file the system's trusted authorities vouch for the broker: the library
    // wants a file or a directory of them named even then.
    const char* capath = nullptr;
    if (options.cafile.empty()) {
      mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      capath = "/etc/ssl/certs";
    }
    rc = mosquitto_tls_set(client, OrNull(options.cafile), capath, OrNull(options.cert),
                           OrNull(options.key), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = std::string("TLS settings refused: ") + mosquitto_strerror(rc);
      return false;
    }
  }
  // A broker that is down now is tried again by the network thread.
  rc = mosquitto_connect_async(client, options.broker_host.c_str(), options.broker_port, 30);
  if (rc == MOSQ_ERR_ERRNO) {
    printf("broker: cannot connect to %s:%d: %s; trying again\n", options.broker_host.c_str(),
           options.broker_port, strerror(errno));
  } else if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("cannot connect to the broker: ") + mosquitto_strerror(rc);
    return false;
  }
  rc = mosquitto_loop_start(client);
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("cannot start the MQTT thread: ") + mosquitto_strerror(rc);
    return false;
  }
  return true;
}

void StopMqtt(int wait_ms) {
  if (client != nullptr) {
    MqttPublish(StatusTopic(), "offline", true);
    struct timespec pause = {0, 10 * 1000 * 1000};
    for (int waited = 0; waited < wait_ms && unacknowledged.load() > 0; waited += 10) {
      nanosleep(&pause, nullptr);
    }
    mosquitto_disconnect_v5(client, 0, nullptr);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    client = nullptr;
  }
  if (library_ready) mosquitto_lib_cleanup();
  library_ready = false;
  if (wake_fd >= 0) close(wake_fd);
  wake_fd = -1;
}

int MqttWakeFd() {
  return wake_fd;
}

void TakeMqttEvents(std::vector<MqttEvent>* events) {
  uint64_t count;
  ssize_t ignored = read(wake_fd, &count, sizeof count);
  (void)ignored;
  std::lock_guard<std::mutex> lock(inbox_mutex);
  events->swap(inbox);
  inbox.clear();
}

int MqttPublish(const std::string& topic, const std::string& payload, bool retain) {
  if (!connected.load()) return -1;
  int mid = 0;
  // Counted first: the acknowledgement may come on the network thread before publish returns.
  unacknowledged.fetch_add(1);
  int rc = mosquitto_publish_v5(client, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), 1, retain, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    unacknowledged.fetch_sub(1);
    printf("broker: cannot publish on %s: %s\n", topic.c_str(), mosquitto_strerror(rc));
    return -1;
  }
  return mid;
}
