// Shared pieces of the rfidd end-to-end tests: fixture device scripts that record how they were
// called, a test fixture that owns the daemon and its pseudo-terminal, and frame checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hex_dump.h"
#include "sandbox.h"
#include "wait.h"

namespace e2e {

using sandbox::Bytes;

inline const Bytes kAck = {0x7E, 0x04, 0x00, 0x04, 0xFB, 0xFF};
inline const Bytes kRelayReply = {0x7E, 0x09, 0x00, 0x03, 0x01, 0x66, 0x01, 0x00, 0x00, 0x9A, 0x05};

inline constexpr char kTempPath[] = "/mnt/nand1-2/tormel/conf/.rfid_auth.new";
inline constexpr char kSidePath[] = "/mnt/nand1-2/tormel/conf/_rfid_auth";
inline constexpr char kTableMissingLine[] =
    "rfid ReadRfidAuthFile can't open file /mnt/nand1-2/tormel/conf/rfid_auth\n";
inline constexpr char kSaveFailedLine[] =
    "rfid WriteRfidAuthFile can't open file /mnt/nand1-2/tormel/conf/rfid_auth";
inline constexpr char kServerReady[] =
    "Socket created\nbind done\nWaiting for incoming connections...\n"
    "Waiting for incoming connections...\n";

// What the fixture scripts read and write (outside the device tree, still on the test's tmpfs).
inline constexpr char kControlAnswer[] = "/mnt/control.answer";  // RFIDControl.sh prints it
inline constexpr char kControlCalls[] = "/mnt/control.calls";    // one line of arguments per call
inline constexpr char kCheckCalls[] = "/mnt/checkcard.calls";    // "<argc>:<$1>" per call
inline constexpr char kCheckHold[] = "/mnt/checkcard.hold";      // answers wait while it exists
inline constexpr char kCardsDir[] = "/mnt/cards";                // CheckCard.sh prints <dir>/<$1>
inline constexpr char kShortCalls[] = "/mnt/short.calls";        // "<argc>:<$1>" per call
inline constexpr char kShortFds[] = "/mnt/short.fds";            // rfid_short.sh's descriptors
inline constexpr char kRelayCalls[] = "/mnt/relay.calls";        // one line per run
inline constexpr char kRelayFds[] = "/mnt/relay.fds";            // relay.sh's descriptors

// Lines of a file (0 when it is missing).
int LineCount(const std::string& path);
bool WaitForLines(const std::string& path, int lines, int timeout_ms = 8000);
// Names in a directory, sorted, without "." and "..".
std::vector<std::string> DirEntries(const std::string& dir);

// Succeeds when every expected line (without its "\n") is a whole line of text, in this order,
// other lines allowed in between: log lines of other threads may interleave.
testing::AssertionResult HasLinesInOrder(const std::string& text,
                                         const std::vector<std::string>& lines);

// A table file as a save writes it: one line per slot up to the highest given one.
std::string TableText(const std::map<int, std::string>& slots);

// Check bytes of a reply: XOR from 0xFF over bytes 2..n-3, then the sum of bytes 2..n-2.
testing::AssertionResult CheckBytesValid(const Bytes& frame);
// Bytes 5..11 of a clock or event frame: a consistent local time within a few seconds of now.
testing::AssertionResult TimeFieldsNearNow(const Bytes& frame);
// A 19-byte clock reply for a request from address.
void ExpectClockFrame(const Bytes& frame, uint8_t address);

// The card fields of an event frame.
struct EventFields {
  uint8_t code;
  uint8_t user_high, user_low;
  uint8_t site_high, site_low, card_high, card_low;
};
// A 31-byte event reply for a request from address.
void ExpectEventFrame(const Bytes& frame, const EventFields& want, uint8_t address);

// Threads of a process (its /proc task entries); -1 when it is gone.
int ThreadCount(pid_t pid);
// Live processes (not zombies) descended from pid: the scripts it runs and their children.
int LiveDescendantCount(pid_t pid);
// Live processes whose command line is args, joined by blanks ("sleep 3601").
int LiveProcessesRunning(const std::string& args);

// Closes with a reset instead of an orderly end.
void CloseWithReset(int fd);
// Bytes waiting unread in the daemon's end of the connection whose client end is fd; -1 when
// the kernel's socket table has no such connection.
long DaemonReceiveQueue(int fd);
// The local port of a client connection (0 when fd is none).
uint16_t LocalPort(int fd);
// The TCP state of the daemon's end of the connection from client_port, as /proc/net/tcp gives it
// (kTcpCloseWait once the client closed); -1 once it is gone, as after a reset.
int DaemonConnectionState(uint16_t client_port);
inline constexpr int kTcpCloseWait = 8;

class DaemonTest : public testing::Test {
 protected:
  // A fresh device tree with the fixture scripts; the reader is switched on and knows no card.
  void SetUp() override;
  // Fails when the daemon ended by itself or a sanitizer reported anything.
  void TearDown() override;

  // Starts the daemon on a new pseudo-terminal and waits until its server answers.
  void StartWithReader();
  // Kills the daemon, fails on sanitizer reports of that run (the next start truncates them).
  void Stop();
  void ExpectNoSanitizerReport();

  void WriteCard(const std::string& site_and_card_text);
  void WriteSerial(const Bytes& bytes);
  void SetControlAnswer(const std::string& answer);
  // What CheckCard.sh prints for card_code; without an answer it prints "Error".
  void SetCheckAnswer(const std::string& card_code, const std::string& answer);
  // Polls with 0x25 from address until the event frame comes (empty on time-out).
  Bytes AwaitEvent(int fd, uint8_t address, int timeout_ms = 8000);

  sandbox::Daemon daemon_;
  sandbox::Pty pty_;
};

}  // namespace e2e
