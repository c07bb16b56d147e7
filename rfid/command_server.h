// The TCP command server: one detached thread per management-client connection; each received
// chunk is one request for the command protocol.
#pragma once

constexpr int kCommandPort = 1888;
constexpr int kReceiveBufferSize = 2000;

// Listens on every IPv4 address at port (low 16 bits) and runs the accept loop on the calling
// thread. Returns 1 only when the socket cannot be created or bound; single accept or thread
// failures are reported and the loop goes on.
int RunCommandServer(int port);

// Body of a connection thread: receives chunks, logs them as a hex dump and hands them to the
// protocol until the client closes or a receive fails, then closes the descriptor.
void ServeConnection(int connection);
