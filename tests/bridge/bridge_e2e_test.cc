// doorstation-mqtt against a real mosquitto broker and a real rfidd fed by cardsim, each test in
// a namespace of its own: events reach a subscriber once and in order through broker outages and
// killed bridges, commands open the door and change the card table, retained commands never do.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "discovery.h"
#include "tools_test.h"

using namespace sandbox;
using namespace e2e;
using namespace tools;

namespace {

constexpr char kMqttDir[] = "/mnt/mqtt";
constexpr char kJournal[] = "/mnt/mqtt/journal.db";

struct Message {
  std::string topic;
  bool retained = false;
  std::string payload;
};

// An accepted or refused card event as published, with any time of the right form.
std::string EventPattern(int id, const std::string& code, int site, int card, int user) {
  std::string p = R"(\{"station":"A","id":)" + std::to_string(id) +
                  R"(,"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d","code":")" + code +
                  R"(","site":)" + std::to_string(site) + R"(,"card":)" + std::to_string(card);
  if (user < 0) return p + R"(,"accepted":false,"event_type":"refused"\})";
  return p + R"(,"accepted":true,"event_type":"accepted","user":)" + std::to_string(user) + R"(\})";
}

class Bridge : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    ASSERT_EQ(mkdir(kMqttDir, 0755), 0);
  }
  void TearDown() override {
    if (bridge_.pid > 0) {
      kill(bridge_.pid, SIGTERM);
      ToolResult r = FinishTool(&bridge_);
      tools::ExpectNoSanitizerReport(r.err);
    }
    ToolsTest::TearDown();
  }

  // cardsim and rfidd reading its line; CheckCard.sh knows card 0022311268 as user 517.
  void StartStation() {
    SetCheckAnswer("0022311268", "517:flat 12\n");
    ASSERT_TRUE(StartTool(&sim_, CARDSIM_PATH, {}));
    ASSERT_TRUE(NextLine(&sim_, &slave_));
    ASSERT_TRUE(StartDaemon(&daemon_, {slave_}));
    ASSERT_TRUE(WaitForOut("Waiting for incoming connections...", 10000, 2)) << Out() << Err();
  }
  void Card(int site, int card) {
    SendInput(&sim_, "code " + std::to_string(site) + " " + std::to_string(card) + "\n");
  }

  // mosquitto on 127.0.0.1:1883 (this namespace's own), keeping its sessions across restarts.
  void StartBroker(
      const std::string& listener = "listener 1883 127.0.0.1\nallow_anonymous true\n") {
    std::string conf = listener + "user root\npersistence true\npersistence_location " +
                       std::string(kMqttDir) + "/\n";
    ASSERT_TRUE(WriteFile(std::string(kMqttDir) + "/mosquitto.conf", conf));
    ASSERT_TRUE(StartHostTool(&broker_, "/usr/sbin/mosquitto",
                              {"-c", std::string(kMqttDir) + "/mosquitto.conf"}));
    ASSERT_TRUE(WaitForOutputOrError(&broker_, "running")) << broker_.err_text;
  }
  // SIGTERM: the broker saves its sessions and the messages queued for them.
  void StopBroker() {
    kill(broker_.pid, SIGTERM);
    FinishTool(&broker_);
  }
  static bool WaitForOutputOrError(ToolProcess* p, const std::string& text) {
    // mosquitto logs to standard error.
    int64_t end = NowMs() + 10000;
    while (NowMs() < end) {
      char buf[4096];
      ssize_t n = read(p->err, buf, sizeof buf);
      if (n > 0) p->err_text.append(buf, static_cast<size_t>(n));
      if (p->err_text.find(text) != std::string::npos) return true;
      if (n <= 0) usleep(20000);
    }
    return false;
  }

  // A subscriber with a session the broker keeps (QoS 1), so that nothing published while it
  // or the broker was away is missed.
  void Subscribe(const std::vector<std::string>& topics, const std::string& extra_args = "") {
    std::vector<std::string> args = client_args_;
    args.insert(args.end(),
                {"-V", "5", "-q", "1", "-c", "-i", "test-subscriber", "-F", "%t|%r|%p"});
    for (const std::string& t : topics) {
      args.push_back("-t");
      args.push_back(t);
    }
    if (!extra_args.empty()) args.push_back(extra_args);
    ASSERT_TRUE(StartHostTool(&sub_, "/usr/bin/mosquitto_sub", args));
    usleep(300000);
  }
  // Reads one more message from the subscriber into messages_.
  bool Receive(int timeout_ms) {
    std::string line;
    if (!NextLine(&sub_, &line, timeout_ms)) return false;
    size_t a = line.find('|'), b = line.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) return false;
    messages_.push_back(
        {line.substr(0, a), line.substr(a + 1, b - a - 1) == "1", line.substr(b + 1)});
    return true;
  }
  // The first message on topic after `from` that matches (any payload when payload is null),
  // reading more until timeout_ms. Its index, or -1.
  long Find(size_t from, const std::string& topic, const std::string* payload, int timeout_ms) {
    int64_t end = NowMs() + timeout_ms;
    for (size_t i = from;; ++i) {
      while (i >= messages_.size()) {
        int64_t left = end - NowMs();
        if (left <= 0 || !Receive(static_cast<int>(left))) return -1;
      }
      const Message& m = messages_[i];
      if (m.topic == topic && (payload == nullptr || m.payload == *payload)) {
        return static_cast<long>(i);
      }
    }
  }
  // The next message on topic, in the order they came; the ones on other topics are left for
  // the searches below.
  bool AwaitMessage(const std::string& topic, Message* m, int timeout_ms = 10000) {
    long i = Find(cursor_[topic], topic, nullptr, timeout_ms);
    if (i < 0) return false;
    *m = messages_[static_cast<size_t>(i)];
    cursor_[topic] = static_cast<size_t>(i) + 1;
    return true;
  }
  // That message on topic since the last Mark().
  bool AwaitPayload(const std::string& topic, const std::string& payload, int timeout_ms = 10000) {
    long i = Find(mark_, topic, &payload, timeout_ms);
    if (i >= 0) cursor_[topic] = std::max(cursor_[topic], static_cast<size_t>(i) + 1);
    return i >= 0;
  }
  // Later searches look only at what comes after what has arrived by now.
  void Mark() {
    while (Receive(300)) {
    }
    mark_ = messages_.size();
    for (auto& [topic, cursor] : cursor_) cursor = mark_;
  }

  void Publish(const std::string& topic, const std::string& payload, bool retain = false) {
    std::vector<std::string> args = client_args_;
    args.insert(args.end(), {"-V", "5", "-q", "1", "-t", topic, "-m", payload});
    if (retain) args.push_back("-r");
    ToolResult r = RunHostTool("/usr/bin/mosquitto_pub", args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  void StartBridge(std::vector<std::string> extra = {},
                   const std::string& broker = "mqtt://127.0.0.1:1883") {
    std::vector<std::string> args = {"--broker",    broker,      "--station",
                                     "A=127.0.0.1", "--journal", kJournal};
    // Quicker than the default poll, unless the test gives its own.
    if (std::find(extra.begin(), extra.end(), "--poll-ms") == extra.end()) {
      args.insert(args.end(), {"--poll-ms", "100"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(StartTool(&bridge_, DOORSTATION_MQTT_PATH, args));
  }
  // What the bridge has written so far, for failure messages.
  std::string BridgeLog() {
    for (ToolProcess* t : {&bridge_, &sim_}) {
      int* fd = &t->out;
      std::string& text = t->out_text;
      char buf[4096];
      struct pollfd p = {*fd, POLLIN, 0};
      while (*fd >= 0 && poll(&p, 1, 0) > 0) {
        ssize_t n = read(*fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
    }
    return "bridge output:\n" + bridge_.out_text + "cardsim output:\n" + sim_.out_text +
           "rfidd output:\n" + Out() + Err();
  }
  void KillBridge() {
    kill(bridge_.pid, SIGKILL);
    FinishTool(&bridge_);
  }

  ToolProcess sim_, broker_, sub_, bridge_;
  std::string slave_;
  std::vector<Message> messages_;  // everything the subscriber received, in order
  std::map<std::string, size_t> cursor_;
  size_t mark_ = 0;
  // How mosquitto_sub and mosquitto_pub reach the broker.
  std::vector<std::string> client_args_ = {"-h", "127.0.0.1", "-p", "1883"};
};

TEST_F(Bridge, EventsArriveOnceWithTheirFields) {
  StartStation();
  StartBroker();
  Subscribe({"doorstation/#"});
  StartBridge({"--poll-ms", "250"});
  ASSERT_TRUE(AwaitPayload("doorstation/A/status", "online")) << BridgeLog();
  // Two cards a second apart, at the default poll: rfidd keeps only the newer of two, so the
  // bridge must have taken the first by then.
  Card(223, 11268);
  usleep(1000000);
  Card(7, 42);  // not known: refused, and no user
  Message m;
  ASSERT_TRUE(AwaitMessage("doorstation/A/card", &m)) << BridgeLog();
  EXPECT_TRUE(FullMatch(m.payload, EventPattern(1, "0022311268", 223, 11268, 517))) << m.payload;
  EXPECT_FALSE(m.retained);
  ASSERT_TRUE(AwaitPayload("doorstation/A/last_user", "517"));
  ASSERT_TRUE(AwaitMessage("doorstation/A/card", &m)) << BridgeLog();
  EXPECT_TRUE(FullMatch(m.payload, EventPattern(2, "0000700042", 7, 42, -1))) << m.payload;
  // Nothing more: each event once, and rfidd has nothing pending.
  EXPECT_FALSE(AwaitMessage("doorstation/A/card", &m, 1500)) << m.payload;
  EXPECT_TRUE(HasLinesInOrder(Out(), {"rfid get remove laste event, return ack",
                                      "rfid get remove laste event, return ack"}));

  ToolResult h = RunTool(DOORSTATION_MQTT_PATH, {"history", "--journal", kJournal});
  ASSERT_EQ(h.status, 0) << h.err;
  std::vector<std::string> lines = SplitLines(h.out);
  ASSERT_EQ(lines.size(), 2u) << h.out;
  EXPECT_TRUE(FullMatch(lines[0], EventPattern(1, "0022311268", 223, 11268, 517))) << lines[0];
  EXPECT_TRUE(FullMatch(lines[1], EventPattern(2, "0000700042", 7, 42, -1))) << lines[1];
}

TEST_F(Bridge, BrokerOutageLosesNothingAndKeepsTheOrder) {
  StartStation();
  StartBroker();
  Subscribe({"doorstation/A/card"});
  StartBridge();
  ASSERT_TRUE(WaitForOutput(&bridge_, "broker: connected")) << BridgeLog();
  ASSERT_TRUE(WaitForOutput(&bridge_, "station A: online")) << BridgeLog();
  StopBroker();
  for (int i = 1; i <= 4; ++i) {
    Card(100, i);
    ASSERT_TRUE(WaitForOutput(&bridge_, "card 0010000" + std::to_string(1000 + i).substr(1)))
        << BridgeLog();
  }
  StartBroker();
  Message m;
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(AwaitMessage("doorstation/A/card", &m, 40000)) << i << "\n" << BridgeLog();
    EXPECT_TRUE(FullMatch(
        m.payload, EventPattern(i, "00100" + std::to_string(100000 + i).substr(1), 100, i, -1)))
        << m.payload;
  }
}

TEST_F(Bridge, KilledBridgeLosesNoCard) {
  StartStation();
  StartBroker();
  Subscribe({"doorstation/A/card"});
  std::set<int> presented, seen;
  std::set<std::string> ids;
  for (int round = 0; round < 8; ++round) {
    StartBridge();
    // Cards a little over a second apart, so that each one finds rfidd's single slot empty
    // whenever a bridge is running; the kill lands anywhere in between.
    for (int j = 0; j < 2; ++j) {
      int card = round * 2 + j + 1;
      Card(300, card);
      presented.insert(card);
      usleep(static_cast<useconds_t>(700000 + (card * 137) % 500000));
    }
    KillBridge();
  }
  StartBridge();
  Message m;
  std::regex card_field(R"("id":(\d+),.*"card":(\d+),)");
  while (seen.size() < presented.size() && AwaitMessage("doorstation/A/card", &m, 15000)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_search(m.payload, match, card_field)) << m.payload;
    int card = std::stoi(match[2]);
    // A duplicate carries the id of the first: the same event, not another one.
    if (seen.count(card) == 0) ids.insert(match[1]);
    EXPECT_EQ(ids.count(match[1]), 1u) << m.payload;
    seen.insert(card);
  }
  EXPECT_EQ(seen, presented) << BridgeLog();
}

TEST_F(Bridge, RetainedOpenNeverOpensTheDoor) {
  StartStation();
  StartBroker();
  Publish("doorstation/A/open", "1", true);
  Subscribe({"doorstation/A/result"});
  StartBridge();
  ASSERT_TRUE(WaitForOutput(&bridge_, "station A: online")) << BridgeLog();
  Message m;
  EXPECT_FALSE(AwaitMessage("doorstation/A/result", &m, 1500)) << m.payload;
  EXPECT_EQ(LineCount(kRelayCalls), 0);
  // A reconnect to the broker brings the retained message again: still nothing.
  StopBroker();
  StartBroker();
  ASSERT_TRUE(WaitForOutput(&bridge_, "broker: connected", 40000)) << BridgeLog();
  usleep(1000000);
  EXPECT_EQ(LineCount(kRelayCalls), 0);
  // A live command opens it, once.
  Publish("doorstation/A/open", R"({"id":"door-1"})");
  ASSERT_TRUE(AwaitPayload("doorstation/A/result", R"({"id":"door-1","ok":true})"));
  EXPECT_EQ(LineCount(kRelayCalls), 1);
}

TEST_F(Bridge, CardCommandsChangeTheTableAndReport) {
  StartStation();
  StartBroker();
  Subscribe({"doorstation/A/result"});
  StartBridge();
  ASSERT_TRUE(WaitForOutput(&bridge_, "station A: online")) << BridgeLog();

  Publish("doorstation/A/cards", R"({"id":1,"set":{"user":5,"site":223,"card":11268}})");
  ASSERT_TRUE(AwaitPayload("doorstation/A/result", R"({"id":1,"ok":true})")) << BridgeLog();
  EXPECT_EQ(ReadFile(kTablePath), TableText({{5, "0022311268"}}));

  // Checked before anything reaches the station: the table stays as it is.
  Publish("doorstation/A/cards", R"({"id":2,"set":{"user":10000,"site":1,"card":1}})");
  Message m;
  ASSERT_TRUE(AwaitMessage("doorstation/A/result", &m));
  EXPECT_TRUE(FullMatch(m.payload, R"(\{"id":2,"ok":false,"error":".*user.*"\})")) << m.payload;
  Publish("doorstation/A/cards",
          R"({"id":3,"sync":[{"user":1,"site":1,"card":1},{"user":2,"site":70000,"card":2}]})");
  ASSERT_TRUE(AwaitMessage("doorstation/A/result", &m));
  EXPECT_TRUE(FullMatch(m.payload, R"(\{"id":3,"ok":false,"error":".*sync\[1\].*"\})"))
      << m.payload;
  EXPECT_EQ(ReadFile(kTablePath), TableText({{5, "0022311268"}}));

  // A sync replaces the whole table, with its progress on the way.
  Publish("doorstation/A/cards", R"({"id":"s","sync":[{"user":1,"site":7,"card":42},)"
                                 R"({"user":9999,"site":65535,"card":65535}]})");
  ASSERT_TRUE(AwaitPayload("doorstation/A/result", R"({"sync":{"done":2,"total":2}})"));
  ASSERT_TRUE(AwaitPayload("doorstation/A/result", R"({"id":"s","ok":true})"));
  EXPECT_EQ(ReadFile(kTablePath), TableText({{1, "0000700042"}, {9999, "6553565535"}}));

  Publish("doorstation/A/cards", R"({"clear":true})");
  ASSERT_TRUE(AwaitPayload("doorstation/A/result", R"({"id":null,"ok":true})"));
  EXPECT_EQ(ReadFile(kTablePath), "");
}

TEST_F(Bridge, StationThatGoesAwayAndComesBack) {
  StartStation();
  StartBroker();
  Subscribe({"doorstation/+/status", "doorstation/+/result"});
  // B was never there: reported offline within seconds, and its commands fail at once.
  StartBridge({"--station", "B=127.0.0.2:1889"});
  ASSERT_TRUE(AwaitPayload("doorstation/A/status", "online")) << BridgeLog();
  ASSERT_TRUE(AwaitPayload("doorstation/B/status", "offline", 5000)) << BridgeLog();
  Publish("doorstation/B/open", "");
  Message m;
  ASSERT_TRUE(AwaitMessage("doorstation/B/result", &m, 3000));
  EXPECT_TRUE(FullMatch(m.payload, R"(\{"id":null,"ok":false,"error":".*offline.*"\})"))
      << m.payload;

  Mark();
  StopDaemon(&daemon_);
  ASSERT_TRUE(AwaitPayload("doorstation/A/status", "offline", 5000)) << BridgeLog();
  ASSERT_TRUE(StartDaemon(&daemon_, {slave_}));
  ASSERT_TRUE(AwaitPayload("doorstation/A/status", "online", 10000)) << BridgeLog();
}

TEST_F(Bridge, CleanStopAndKillLeaveTheBridgeOffline) {
  StartStation();
  StartBroker();
  Subscribe({"doorstation/bridge/status", "doorstation/A/status"});
  StartBridge();
  ASSERT_TRUE(AwaitPayload("doorstation/bridge/status", "online"));
  kill(bridge_.pid, SIGTERM);
  ToolResult r = FinishTool(&bridge_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("doorstation-mqtt: stopped"), std::string::npos) << r.out;
  ASSERT_TRUE(AwaitPayload("doorstation/bridge/status", "offline"));

  Mark();
  StartBridge();
  ASSERT_TRUE(AwaitPayload("doorstation/bridge/status", "online"));
  Mark();
  KillBridge();  // the broker publishes the will
  ASSERT_TRUE(AwaitPayload("doorstation/bridge/status", "offline"));
}

TEST_F(Bridge, DiscoveryConfigsAreRetainedAndSentAgainWhenHomeAssistantStarts) {
  StartStation();
  StartBroker();
  StartBridge({"--ha-discovery"});
  ASSERT_TRUE(WaitForOutput(&bridge_, "broker: connected")) << BridgeLog();
  std::vector<DiscoveryMessage> want = DiscoveryMessages("homeassistant", "doorstation", "A");
  ASSERT_EQ(want.size(), 1u);
  // A subscriber that comes later gets it from the broker's retained store.
  Subscribe({"homeassistant/#"});
  Message m;
  ASSERT_TRUE(AwaitMessage(want[0].topic, &m)) << BridgeLog();
  EXPECT_TRUE(m.retained);
  EXPECT_EQ(m.payload, want[0].payload);
  Mark();
  Publish("homeassistant/status", "online");
  ASSERT_TRUE(AwaitPayload(want[0].topic, want[0].payload)) << BridgeLog();
}

// A certificate authority, the broker's certificate for 127.0.0.1, and a password file with the
// bridge, an operator and a resident who may only watch. The access list is the one we ship.
constexpr char kMakeTlsFiles[] = R"(set -e
cd /mnt/mqtt
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.crt 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >san.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out server.crt 2>/dev/null
mosquitto_passwd -c -b passwd doorstation-mqtt bridge-secret
mosquitto_passwd -b passwd operator-desk operator-secret
mosquitto_passwd -b passwd resident resident-secret
printf 'bridge-secret\n' >bridge.password
printf 'wrong\n' >wrong.password
)";

TEST_F(Bridge, TlsWithPasswordsAndAccessList) {
  ToolResult made = RunHostTool("/bin/sh", {"-c", kMakeTlsFiles});
  ASSERT_EQ(made.status, 0) << made.err;
  StartStation();
  StartBroker(
      "listener 8883 127.0.0.1\ncafile /mnt/mqtt/ca.crt\ncertfile /mnt/mqtt/server.crt\n"
      "keyfile /mnt/mqtt/server.key\nallow_anonymous false\npassword_file /mnt/mqtt/passwd\n"
      "acl_file " DOORSTATION_ACL "\n");
  client_args_ = {"-h", "127.0.0.1",     "-p", "8883",           "--cafile", "/mnt/mqtt/ca.crt",
                  "-u", "operator-desk", "-P", "operator-secret"};
  Subscribe({"doorstation/A/status", "doorstation/A/card", "doorstation/A/result"});

  // A wrong password is refused by the broker, and the bridge keeps trying.
  StartBridge({"--cafile", "/mnt/mqtt/ca.crt", "--username", "doorstation-mqtt", "--password-file",
               "/mnt/mqtt/wrong.password"},
              "mqtts://127.0.0.1:8883");
  ASSERT_TRUE(WaitForOutput(&bridge_, "broker: cannot connect")) << BridgeLog();
  EXPECT_EQ(bridge_.out_text.find("broker: connected"), std::string::npos);
  KillBridge();

  StartBridge({"--cafile", "/mnt/mqtt/ca.crt", "--username", "doorstation-mqtt", "--password-file",
               "/mnt/mqtt/bridge.password"},
              "mqtts://127.0.0.1:8883");
  ASSERT_TRUE(AwaitPayload("doorstation/A/status", "online")) << BridgeLog();
  Card(223, 11268);
  Message m;
  ASSERT_TRUE(AwaitMessage("doorstation/A/card", &m)) << BridgeLog();
  EXPECT_TRUE(FullMatch(m.payload, EventPattern(1, "0022311268", 223, 11268, 517))) << m.payload;
  // A resident may watch but not open: the broker drops the command.
  RunTool(
      "/usr/bin/mosquitto_pub",
      {"-h", "127.0.0.1", "-p", "8883", "--cafile", "/mnt/mqtt/ca.crt", "-u", "resident", "-P",
       "resident-secret", "-V", "5", "-q", "1", "-t", "doorstation/A/open", "-m", "{\"id\":0}"});
  Publish("doorstation/A/open", "{\"id\":1}");
  ASSERT_TRUE(AwaitMessage("doorstation/A/result", &m)) << BridgeLog();
  EXPECT_EQ(m.payload, R"({"id":1,"ok":true})");
  EXPECT_EQ(LineCount(kRelayCalls), 1);
}

}  // namespace
