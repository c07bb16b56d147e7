// The Wireshark dissector on the real daemon's traffic: rfidd runs in a private namespace, a
// client there goes through every command (and a few requests the daemon ignores), a packet
// socket on the namespace's loopback records the segments into a pcap file, and tshark decodes
// that file with doorstation.lua. The decoded fields must match the bytes that went over the wire.
// Skipped when tshark is not installed; the dissector's own tables are checked against the wire
// format without it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "request_frames.h"
#include "sandbox.h"
#include "wire_format.h"

using sandbox::Bytes;

namespace {

constexpr uint8_t kAddress = 0x01;
constexpr char kCapturePath[] = "/mnt/capture.pcap";
constexpr char kCheckMarks[] = "/mnt/checkcard.marks";

// Every segment on loopback, as it arrives: a packet socket bound to lo before any traffic.
class LoopbackCapture {
 public:
  bool Open() {
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) return false;
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_ll addr = {};
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(ETH_P_ALL);
    addr.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    return addr.sll_ifindex > 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LoopbackCapture() {
    if (fd_ >= 0) close(fd_);
  }

  // Writes what has been queued so far as a pcap file (Ethernet link type). False when the
  // kernel dropped a packet or the file cannot be written.
  bool WritePcap(const char* path, int* packets) {
    FILE* out = fopen(path, "wb");
    if (out == nullptr) return false;
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    fwrite(header, sizeof header, 1, out);
    *packets = 0;
    uint8_t buffer[65536 + 64];
    // Loopback delivers each packet once as sent and once as received; keep the received copy.
    for (int i = 0; i < 100000; ++i) {
      struct sockaddr_ll from = {};
      socklen_t from_len = sizeof from;
      ssize_t n =
          recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) break;
      if (from.sll_pkttype == PACKET_OUTGOING) continue;
      auto now = std::chrono::system_clock::now().time_since_epoch();
      int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
      const uint32_t record[4] = {static_cast<uint32_t>(us / 1000000),
                                  static_cast<uint32_t>(us % 1000000), static_cast<uint32_t>(n),
                                  static_cast<uint32_t>(n)};
      fwrite(record, sizeof record, 1, out);
      fwrite(buffer, static_cast<size_t>(n), 1, out);
      ++*packets;
    }
    struct tpacket_stats stats = {};
    socklen_t len = sizeof stats;
    getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &len);
    return fclose(out) == 0 && stats.tp_drops == 0;
  }

 private:
  int fd_ = -1;
};

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool HaveTshark() {
  return !RunCommand("command -v tshark 2>/dev/null").empty();
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The time fields of a clock or event reply (bytes 5..11) as the dissector writes them.
std::string TimeText(const Bytes& reply) {
  static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d %s", 2000 + reply[11], reply[10],
           reply[9], reply[7], reply[6], reply[5], kDays[(reply[8] - 1) % 7]);
  return text;
}

bool WaitForLines(const std::string& path, int lines, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    std::string text = sandbox::ReadFile(path);
    int count = 0;
    for (char c : text) count += c == '\n';
    if (count >= lines) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Fields of one decoded packet, as tshark -T fields prints them.
struct Row {
  std::string port, kind, command, handled, xor_ok, sum_ok, user, site, card, card_code, time,
      event_code, echo_address, relay_action, expert;
};

const char* const kFields[] = {"tcp.srcport",
                               "doorstation.kind",
                               "doorstation.command",
                               "doorstation.handled",
                               "doorstation.xor.ok",
                               "doorstation.sum.ok",
                               "doorstation.user",
                               "doorstation.site",
                               "doorstation.card",
                               "doorstation.card_code",
                               "doorstation.time",
                               "doorstation.event.code",
                               "doorstation.echo_address",
                               "doorstation.relay.action",
                               "_ws.expert.message"};

std::vector<Row> Decode(const std::string& pcap) {
  std::string cmd = std::string("tshark -n -r ") + pcap + " -X lua_script:" DISSECTOR_PATH +
                    " -Y doorstation -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const char* field : kFields) cmd += std::string(" -e ") + field;
  cmd += " 2>/mnt/tshark.err";
  std::vector<Row> rows;
  for (const std::string& line : Split(RunCommand(cmd), '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> c = Split(line, '\t');
    if (c.size() != std::size(kFields)) {
      ADD_FAILURE() << "tshark printed: " << line;
      continue;
    }
    rows.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12],
                    c[13], c[14]});
  }
  return rows;
}

class Dissector : public testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTshark()) GTEST_SKIP() << "tshark is not installed: the dissector is not tested";
    sandbox::WriteScript("RFIDControl.sh", "echo ENABLE\n");
    sandbox::WriteScript("rfid_short.sh", "exit 0\n");
    sandbox::WriteScript("relay.sh", "exit 0\n");
    // Marks the card check (the reader holds the event lock meanwhile), then knows one card.
    sandbox::WriteScript("CheckCard.sh", std::string("echo \"$1\" >> ") + kCheckMarks +
                                             "\ncase $1 in 0022311268) echo \"5:$1\" ;; "
                                             "*) echo \"Error: unknown card\" ;; esac\n");
    ASSERT_TRUE(sandbox::OpenPty(&pty_));
    ASSERT_TRUE(capture_.Open()) << "no packet socket on lo: " << strerror(errno);
    ASSERT_TRUE(sandbox::StartDaemon(&daemon_, {pty_.slave_path}));
    client_ = sandbox::Connect();
    ASSERT_GE(client_, 0);
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
    if (daemon_.pid > 0) sandbox::StopDaemon(&daemon_);
    sandbox::ClosePty(&pty_);
  }

  // Sends a request and returns the reply; fails the test when none comes.
  Bytes Exchange(const Bytes& request) {
    Bytes reply = sandbox::SendAndReadReply(client_, request);
    EXPECT_FALSE(reply.empty()) << "no reply";
    return reply;
  }

  // Presents a card and waits until the reader holds the event for the card check: a poll
  // sent now waits for the check and reports this card.
  void PresentCard(const std::string& site_and_card, int nth) {
    ASSERT_TRUE(sandbox::WriteAll(pty_.master, sandbox::CardFrame(site_and_card)));
    ASSERT_TRUE(WaitForLines(kCheckMarks, nth, 10000)) << sandbox::Out();
  }

  sandbox::Pty pty_;
  sandbox::Daemon daemon_;
  LoopbackCapture capture_;
  int client_ = -1;
};

TEST_F(Dissector, DecodesEveryRequestAndReplyOfTheDaemon) {
  Bytes ping = Exchange(RequestFrame(kAddress, kCommandPing));
  Bytes clock = Exchange(RequestFrame(kAddress, kCommandReadClock));
  Bytes relay = Exchange(RequestFrame(kAddress, kCommandRelay, {kRelayOn}));
  Bytes set_card =
      Exchange(RequestFrame(kAddress, kCommandSetCard, {0x00, 0x05, 0x00, 0xDF, 0x2C, 0x04}));
  Bytes no_event = Exchange(RequestFrame(kAddress, kCommandReportEvent));
  PresentCard("00DF2C04", 1);
  Bytes accepted = Exchange(RequestFrame(kAddress, kCommandReportEvent));
  Bytes remove = Exchange(RequestFrame(kAddress, kCommandRemoveEvent));
  PresentCard("12345678", 2);
  Bytes refused = Exchange(RequestFrame(kAddress, kCommandReportEvent));
  Bytes clear = Exchange(RequestFrame(kAddress, kCommandClearCards));
  ASSERT_EQ(accepted.size(), 31u);
  ASSERT_EQ(refused.size(), 31u);
  ASSERT_EQ(clock.size(), 19u);

  // Requests the daemon takes although they are off: a wrong XOR byte, two frames in one
  // segment (only the first is answered), an unknown command; and a chunk it drops.
  Bytes bad_check = RequestFrame(kAddress, kCommandReadClock);
  bad_check[4] ^= 0x55;
  Bytes bad_check_reply = Exchange(bad_check);
  Bytes two = RequestFrame(kAddress, kCommandPing);
  Bytes second = RequestFrame(kAddress, kCommandReadClock);
  two.insert(two.end(), second.begin(), second.end());
  Bytes two_reply = Exchange(two);
  EXPECT_TRUE(sandbox::ReadAvailable(client_, 300).empty()) << "the second frame was answered";
  Bytes unknown_reply = Exchange(RequestFrame(kAddress, 0x55));
  ASSERT_TRUE(sandbox::WriteAll(client_, {0x00, 0x7E, 0x04}));
  EXPECT_TRUE(sandbox::ReadAvailable(client_, 300).empty());
  // A frame cut short: fewer bytes than its length byte asks for, so no reply either.
  ASSERT_TRUE(sandbox::WriteAll(client_, {0x7E, 0x08, kAddress, 0x24}));
  EXPECT_TRUE(sandbox::ReadAvailable(client_, 300).empty());

  int packets = 0;
  ASSERT_TRUE(capture_.WritePcap(kCapturePath, &packets)) << "capture incomplete";
  std::vector<Row> rows = Decode(kCapturePath);
  // The script loaded and ran without an error of its own.
  std::string errors = sandbox::ReadFile("/mnt/tshark.err");
  EXPECT_EQ(errors.find("Lua"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("rror"), std::string::npos) << errors;
  // Each request and each reply is one segment; the two dropped chunks have no reply.
  ASSERT_EQ(rows.size(), 26u) << packets << " packets captured";

  auto request = [&](size_t i, const char* command, const char* kind = "request") {
    SCOPED_TRACE("request row " + std::to_string(i));
    EXPECT_NE(rows[i].port, "1888");
    EXPECT_EQ(rows[i].kind, kind);
    EXPECT_EQ(rows[i].command, command);
  };
  auto reply = [&](size_t i, const char* kind) {
    SCOPED_TRACE("reply row " + std::to_string(i));
    EXPECT_EQ(rows[i].port, "1888");
    EXPECT_EQ(rows[i].kind, kind);
    EXPECT_EQ(rows[i].xor_ok, "1");
    EXPECT_EQ(rows[i].sum_ok, "1");
    EXPECT_EQ(rows[i].expert, "");
  };

  request(0, "0x20");
  EXPECT_EQ(rows[0].handled, "1");
  EXPECT_EQ(rows[0].xor_ok, "1");
  EXPECT_EQ(rows[0].sum_ok, "1");
  reply(1, "acknowledgement");

  request(2, "0x24");
  reply(3, "clock");
  EXPECT_EQ(rows[3].time, TimeText(clock));
  EXPECT_EQ(rows[3].echo_address, "0x01");

  request(4, "0x21");
  EXPECT_EQ(rows[4].relay_action, "0x84");
  reply(5, "relay reply");

  request(6, "0x83");
  EXPECT_EQ(rows[6].user, "5");
  EXPECT_EQ(rows[6].site, "223");
  EXPECT_EQ(rows[6].card, "11268");
  EXPECT_EQ(rows[6].card_code, "0022311268");
  reply(7, "acknowledgement");

  request(8, "0x25");
  reply(9, "acknowledgement");

  // The accepted card: event code, user named by the card check, site, card, the time and the
  // request's address three times.
  request(10, "0x25");
  reply(11, "last event");
  EXPECT_EQ(rows[11].event_code, "0x0b");
  EXPECT_EQ(rows[11].user, "5");
  EXPECT_EQ(rows[11].site, "223");
  EXPECT_EQ(rows[11].card, "11268");
  EXPECT_EQ(rows[11].card_code, "0022311268");
  EXPECT_EQ(rows[11].time, TimeText(accepted));
  EXPECT_EQ(rows[11].echo_address, "0x01,0x01,0x01");

  request(12, "0x37");
  reply(13, "acknowledgement");

  request(14, "0x25");
  reply(15, "last event");
  EXPECT_EQ(rows[15].event_code, "0x03");
  EXPECT_EQ(rows[15].site, "4660");
  EXPECT_EQ(rows[15].card, "22136");
  EXPECT_EQ(rows[15].time, TimeText(refused));

  request(16, "0x86");
  reply(17, "acknowledgement");

  // The wrong XOR byte is shown, and the daemon still answered.
  request(18, "0x24");
  EXPECT_EQ(rows[18].xor_ok, "0");
  EXPECT_NE(rows[18].expert.find("XOR check byte"), std::string::npos) << rows[18].expert;
  reply(19, "clock");
  EXPECT_EQ(rows[19].time, TimeText(bad_check_reply));

  // Both frames of the segment are decoded; only the first is handled and answered.
  request(20, "0x20,0x24", "request,request");
  EXPECT_EQ(rows[20].handled, "1,0");
  EXPECT_NE(rows[20].expert.find("only the first"), std::string::npos) << rows[20].expert;
  reply(21, "acknowledgement");

  request(22, "0x55");
  reply(23, "acknowledgement");

  // The chunk that does not begin with 7E.
  EXPECT_EQ(rows[24].kind, "");
  EXPECT_NE(rows[24].expert.find("Does not begin with 7E"), std::string::npos) << rows[24].expert;

  request(25, "0x24");
  EXPECT_EQ(rows[25].handled, "0");
  EXPECT_NE(rows[25].expert.find("Length byte 8 needs more than the 4 bytes"), std::string::npos)
      << rows[25].expert;

  (void)ping, (void)relay, (void)set_card, (void)no_event, (void)remove, (void)clear,
      (void)two_reply, (void)unknown_reply;
}

// What real traffic seldom shows: a reply split over two segments (put together again), two
// replies in one segment, and a reply whose check byte is wrong. Written as text and turned into
// a capture by text2pcap, which comes with tshark.
TEST(DissectorOnCraftedReplies, ReassemblesSplitsAndFlagsBadCheckBytes) {
  if (!HaveTshark() || RunCommand("command -v text2pcap 2>/dev/null").empty()) {
    GTEST_SKIP() << "tshark or text2pcap is not installed: the dissector is not tested";
  }
  // "O" lines come from port 1888 (the daemon), "I" lines go to it.
  ASSERT_TRUE(sandbox::WriteFile("/mnt/replies.txt",
                                 "I 0000 7e 04 01 24 da ff\n"
                                 "O 0000 7e 11 00 03 01 20 24 0a\n"
                                 "O 0000 02 07 0c 1a 66 01 01 00 22 a4 af\n"
                                 "I 0000 7e 04 01 20 de ff\n"
                                 "O 0000 7e 04 00 04 fb fe\n"
                                 "I 0000 7e 04 01 25 db 01\n"
                                 "O 0000 7e 1d 00 0b 01 20 24 0a 02 07 0c 1a 01 00 05 00 00 00 00 "
                                 "12 34 01 80 56 78 00 00 00 00 65 89 7e 04 00 04 fb ff\n"));
  ASSERT_EQ(system("text2pcap -q -D -T 40000,1888 -4 127.0.0.1,127.0.0.1 /mnt/replies.txt "
                   "/mnt/replies.pcap >/dev/null 2>&1"),
            0);
  std::vector<Row> rows = Decode("/mnt/replies.pcap");
  ASSERT_EQ(rows.size(), 6u);

  EXPECT_EQ(rows[1].kind, "clock");
  EXPECT_EQ(rows[1].time, "2026-12-07 10:36:32 Monday");
  EXPECT_EQ(rows[1].sum_ok, "1");

  EXPECT_EQ(rows[3].kind, "acknowledgement");
  EXPECT_EQ(rows[3].xor_ok, "1");
  EXPECT_EQ(rows[3].sum_ok, "0");
  EXPECT_NE(rows[3].expert.find("SUM check byte 0xFE, should be 0xFF"), std::string::npos)
      << rows[3].expert;
  // A reply's check is not excused the way a request's is.
  EXPECT_EQ(rows[3].expert.find("does not check"), std::string::npos) << rows[3].expert;

  EXPECT_EQ(rows[5].kind, "last event,acknowledgement");
  EXPECT_EQ(rows[5].event_code, "0x0b");
  EXPECT_EQ(rows[5].user, "5");
  EXPECT_EQ(rows[5].site, "4660");
  EXPECT_EQ(rows[5].card, "22136");
  EXPECT_EQ(rows[5].card_code, "0466022136");
  EXPECT_EQ(rows[5].xor_ok, "1,1");
  EXPECT_EQ(rows[5].sum_ok, "1,1");
}

// ---------------------------------------------------------------------------------------------
// The dissector keeps its own names for the protocol's numbers; they must be the daemon's.

// The text of `local NAME = ...` up to the end of that line, or "" when the script has none.
std::string LuaLocal(const std::string& script, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(script, m, std::regex("\\blocal " + name + " = ([^\\n]*)"))) return "";
  return m[1];
}

// The groups of every match of pattern in text.
std::vector<std::smatch> AllMatches(const std::string& text, const std::string& pattern) {
  std::regex re(pattern);
  return {std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()};
}

// The keys of a Lua table written as { [0x20] = ..., [0x21] = ... }.
std::set<int> LuaKeys(const std::string& table) {
  std::set<int> keys;
  for (const std::smatch& m : AllMatches(table, "\\[0x([0-9A-Fa-f]+)\\]")) {
    keys.insert(std::stoi(m[1], nullptr, 16));
  }
  return keys;
}

// The numbers in a piece of Lua, in order (decimal or 0x hexadecimal).
std::vector<int> LuaNumbers(const std::string& text) {
  std::vector<int> numbers;
  for (const std::smatch& m : AllMatches(text, "\\b(0x[0-9A-Fa-f]+|[0-9]+)\\b")) {
    numbers.push_back(std::stoi(m[1], nullptr, 0));
  }
  return numbers;
}

// name = number pairs of a Lua table written as { code = 3, time = 5 }.
std::map<std::string, int> LuaFields(const std::string& table) {
  std::map<std::string, int> fields;
  for (const std::smatch& m : AllMatches(table, "(\\w+) = ([0-9]+)")) {
    fields[m[1]] = std::stoi(m[2]);
  }
  return fields;
}

TEST(DissectorTables, AgreeWithTheWireFormat) {
  std::string script = sandbox::ReadFile(DISSECTOR_PATH);
  ASSERT_FALSE(script.empty()) << DISSECTOR_PATH;

  // The COMMANDS table runs over several lines, up to its closing brace.
  size_t commands = script.find("local COMMANDS = {");
  ASSERT_NE(commands, std::string::npos);
  EXPECT_EQ(LuaKeys(script.substr(commands, script.find('}', commands) - commands)),
            (std::set<int>{kCommandPing, kCommandRelay, kCommandWriteClock, kCommandReadClock,
                           kCommandReportEvent, kCommandRemoveEvent, kCommandSetCard,
                           kCommandClearCards}));
  EXPECT_EQ(LuaKeys(LuaLocal(script, "REPLY_CODES")), (std::set<int>{kReplyData, kReplyAck}));
  EXPECT_EQ(LuaKeys(LuaLocal(script, "EVENT_CODES")),
            (std::set<int>{kEventRefused, kEventAccepted}));

  EXPECT_EQ(LuaNumbers(LuaLocal(script, "ACK_SIZE, RELAY_SIZE, CLOCK_SIZE, EVENT_SIZE")),
            (std::vector<int>{kAckFrameSize, kRelayFrameSize, kClockFrameSize, kEventFrameSize}));
  EXPECT_EQ(LuaNumbers(LuaLocal(script, "RELAY_PULSE")), std::vector<int>{kRelayOn});

  EXPECT_EQ(LuaFields(LuaLocal(script, "EVENT_AT")),
            (std::map<std::string, int>{{"code", kEventCodeAt},
                                        {"time", kSecondAt},
                                        {"user", kEventUserHighAt},
                                        {"site", kEventSiteHighAt},
                                        {"card", kEventCardHighAt}}));
  EXPECT_EQ(LuaNumbers(LuaLocal(script, "EVENT_ADDRESS_AT")),
            (std::vector<int>(std::begin(kEventAddressAt), std::end(kEventAddressAt))));
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::Enter(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
