// The TCP command server: one detached thread per management-client connection; each received
// chunk is one request for the command protocol.
#pragma once

#include <cstdint>

constexpr int kCommandPort = 1888;
constexpr int kReceiveBufferSize = 2000;
// A reply that a client leaves unread for this long closes its connection.
constexpr int kSendTimeoutSeconds = 10;

// Listens on every IPv4 address at port (low 16 bits) and runs the accept loop on the calling
// thread. Returns 1 only when the socket cannot be created or bound; single accept or thread
// failures are reported and the loop goes on. Each connection gets the keep-alive and the send
// time-out.
int RunCommandServer(int port);

// Body of a connection thread: receives chunks, logs them as a hex dump, hands them to the
// protocol and sends its replies until the client closes, a receive fails or a reply cannot be
// sent in time, then closes the descriptor.
void ServeConnection(int connection);

// A run of failures in a row (accepts while out of descriptors): the first is reported, then at
// most one line per interval, which stands for the failures since the last line.
struct FailureRun {
  int total = 0;       // failures in this run
  int unreported = 0;  // failures since the last line
  int64_t reported_ms = 0;
};
constexpr int64_t kFailureReportIntervalMs = 60000;
// Counts a failure at now_ms (a monotonic clock). Returns the number of failures that a line
// printed now reports, or 0 when no line is due.
int CountFailure(FailureRun* run, int64_t now_ms);
// Ends the run (a success came); returns how many failures it had.
int EndFailureRun(FailureRun* run);
