// The controller command protocol on TCP port 1888: what each received chunk does to the shared
// state and which reply it gets. The frames themselves are built in frames.h; the connection
// (command_server.h) sends the reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frames.h"

// The reply to one chunk: no frame, or one of at most an event frame's size.
struct ControllerReply {
  uint8_t bytes[kEventFrameSize];
  size_t size = 0;
};

// Handles one received chunk of read_size bytes (1..2000). client_message must read as 0 from
// read_size on, for at least 10 bytes. Logs to stdout, changes the shared state, saves the table
// where the command asks for it (before the reply goes out), and returns the reply to send.
ControllerReply HandleControllerFrame(const uint8_t* client_message, int read_size);
